#pragma once

// Input or a fault injected from inside the window's wait for a database call, rather than
// after a sleep that guesses when the call will be waiting: the observer stands between
// the driver and the window's own, and at the given turn of the wait (the driver asks
// "still waiting?" while the call waits for the server) runs its action once. The action
// lands while the call runs, never before it began nor after it ended.

#include "db/driver.h"

#include <QCoreApplication>
#include <QInputDevice>
#include <QKeyEvent>
#include <QWidget>
#include <functional>
#include <utility>

namespace probetest {

class InsideWait : public db::WaitObserver
{
public:
    explicit InsideWait(std::function<void()> action, int atTurn = 1)
        : inner_(db::waitObserver()), action_(std::move(action)), atTurn_(atTurn)
    {
        db::waitObserver() = this;
    }
    ~InsideWait() override { db::waitObserver() = inner_; }
    InsideWait(const InsideWait &) = delete;
    InsideWait &operator=(const InsideWait &) = delete;

    void callStarted() override
    {
        if (inner_ != nullptr) {
            inner_->callStarted();
        }
    }
    void callEnded() override
    {
        if (inner_ != nullptr) {
            inner_->callEnded();
        }
    }
    bool stillWaiting() override
    {
        if (++turns_ == atTurn_) {
            done_ = true;
            action_();
        }
        return inner_ != nullptr && inner_->stillWaiting();
    }

    /// The action ran.
    bool done() const { return done_; }

private:
    db::WaitObserver *inner_;
    std::function<void()> action_;
    int atTurn_;
    int turns_ = 0;
    bool done_ = false;
};

/// Esc pressed on target as the keyboard presses it: queued, for the window's own observer
/// to read from inside the wait.
inline void postEscape(QWidget *target)
{
    const QInputDevice *keyboard = QInputDevice::primaryKeyboard();
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QCoreApplication::postEvent(target, new QKeyEvent(type, Qt::Key_Escape, Qt::NoModifier, 0,
                                                          0, 0, QString(), false, 1, keyboard));
    }
}

} // namespace probetest
