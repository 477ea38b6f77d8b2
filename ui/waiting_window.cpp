#include "ui/waiting_window.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <chrono>
#include <ctime>
#include <utility>

namespace ui {

namespace {

// A call shorter than this leaves the input queue alone: a quick statement does not eat
// the key typed just after it.
constexpr qint64 dropInputAfterMs = 150;

// Calls closer together than this belong to one action.
constexpr qint64 sameActionMs = 100;

// Paint, expose and layout, posted or from the window system; never timers (handlers of
// the program and of Qt's widgets run from them) nor socket notifiers.
constexpr QEventLoop::ProcessEventsFlags waitFlags =
    QEventLoop::ExcludeSocketNotifiers | QEventLoop::X11ExcludeTimers;

// Milliseconds of a monotonic clock that may lag by a few: it is read for every row a
// fetch reads, where the precise clock would cost a noticeable share of the loop.
qint64 coarseNowMs()
{
#ifdef CLOCK_MONOTONIC_COARSE
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
#else
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}

bool isUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    // Closing the window would save and tear down in the middle of the call.
    case QEvent::Close:
        return true;
    default:
        return false;
    }
}

} // namespace

WaitingWindow::WaitingWindow()
{
    if (QCoreApplication *app = QCoreApplication::instance()) {
        app->installEventFilter(this);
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
        const qint64 now = coarseNowMs();
        if (endedMs_ < 0 || now - endedMs_ > sameActionMs) {
            cancel_ = false;
        }
        startedMs_ = now;
        pumped_ = false;
    }
}

void WaitingWindow::callEnded()
{
    if (depth_ == 1 && (pumped_ || coarseNowMs() - startedMs_ >= dropInputAfterMs)) {
        // Still counted as waiting: the clicks and keys queued during the call arrive
        // now and are dropped by the filter.
        pump();
    }
    if (--depth_ == 0) {
        pumped_ = false;
        endedMs_ = coarseNowMs();
    }
}

bool WaitingWindow::stillWaiting()
{
    pumped_ = true;
    pump();
    // Told once: the driver remembers that it cancels.
    return std::exchange(cancel_, false);
}

void WaitingWindow::pump()
{
    if (pumping_ || QCoreApplication::instance() == nullptr) {
        return;
    }
    pumping_ = true;
    QCoreApplication::processEvents(waitFlags);
    pumping_ = false;
}

void WaitingWindow::whenIdle(std::function<void()> step)
{
    if (!instance().isWaiting()) {
        step();
        return;
    }
    // Timers do not run inside a wait, so this comes after the call has returned.
    QTimer::singleShot(0, QCoreApplication::instance(), std::move(step));
}

bool WaitingWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (depth_ == 0 || !isUserInput(event->type())) {
        return QObject::eventFilter(watched, event);
    }
    if (event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            cancel_ = true;
        }
    }
    if (event->type() == QEvent::Close) {
        event->ignore();
    }
    return true;
}

} // namespace ui
