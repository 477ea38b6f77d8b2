#include "ui/waiting_window.h"

#include <QApplication>
#include <QTimer>
#include <utility>

namespace ui {

namespace {

// A call shorter than this leaves the input queue alone: a quick statement does not eat
// the key typed just after it.
constexpr qint64 dropInputAfterMs = 150;

// Calls closer together than this belong to one action.
constexpr qint64 sameActionMs = 100;

} // namespace

WaitingWindow::WaitingWindow() : hold_([this] { cancel_ = true; })
{
    hold_.setOn(false);
    clock_.start();
    if (QCoreApplication *app = QCoreApplication::instance()) {
        setParent(app);
    }
}

WaitingWindow &WaitingWindow::instance()
{
    // Owned by the application object, which outlives every window.
    static auto *window = new WaitingWindow;
    return *window;
}

void WaitingWindow::callStarted()
{
    if (depth_++ == 0) {
        // An Esc nobody asked about belongs to an action that is over; the calls of one
        // action (a fetch, row by row) follow each other closely and keep it.
        const qint64 now = clock_.elapsed();
        if (endedMs_ < 0 || now - endedMs_ > sameActionMs) {
            cancel_ = false;
        }
        startedMs_ = now;
        pumped_ = false;
        hold_.setOn(true);
    }
}

void WaitingWindow::callEnded()
{
    if (depth_ == 1 && (pumped_ || clock_.elapsed() - startedMs_ >= dropInputAfterMs)) {
        // Still counted as waiting: the clicks and keys queued during the call arrive
        // now and are dropped by the hold.
        waitPolicy::pump();
    }
    if (--depth_ == 0) {
        pumped_ = false;
        endedMs_ = clock_.elapsed();
        hold_.setOn(false);
    }
}

bool WaitingWindow::stillWaiting()
{
    pumped_ = true;
    waitPolicy::pump();
    // Told once: the driver remembers that it cancels.
    return std::exchange(cancel_, false);
}

void WaitingWindow::turnBetweenSlices()
{
    // The read's own hold has the input; this one stays as it is.
    ++depth_;
    waitPolicy::pump();
    --depth_;
}

void WaitingWindow::whenIdle(std::function<void()> step)
{
    if (!instance().isWaiting()) {
        step();
        return;
    }
    // A call queued this way is a posted event, which a wait's pump delivers too: one that
    // comes while the window still waits is queued again, until the wait is over.
    QTimer::singleShot(0, QCoreApplication::instance(),
                       [step = std::move(step)]() mutable { whenIdle(std::move(step)); });
}

} // namespace ui
