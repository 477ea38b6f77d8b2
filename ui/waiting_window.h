#pragma once

#include "ui/wait_policy.h"

#include <QElapsedTimer>
#include <QObject>
#include <functional>

/// The window while a database call blocks the one GUI thread. The client library calls
/// back now and then from inside its wait (see db::WaitObserver); there the window does what
/// ui/wait_policy.h says: it repaints and Esc is noticed, while no handler runs and no input
/// is acted on: keys and clicks that arrive during the call are dropped, not replayed when
/// it returns.
namespace ui {

class WaitingWindow : public QObject
{
public:
    /// The one instance, watching the application's events from its first use on.
    static WaitingWindow &instance();

    /// A blocking call starts or ends (they nest). The end of a call that took a while
    /// drops what the user typed or clicked in the meantime.
    void callStarted();
    void callEnded();

    /// Repaints what needs it and reports whether Esc was pressed since the action's calls
    /// began; each press is reported once.
    bool stillWaiting();

    /// The window's turn between the slices of a read that frees the connection for a
    /// statement (no call of the client library runs then, but the statement waits all
    /// the same): it paints, as inside a call, and counts as waiting, so that a box a
    /// queued handler asks for waits for the end (whenIdle). Escape goes to whoever holds
    /// the input for the read.
    void turnBetweenSlices();

    /// True while a blocking call runs.
    bool isWaiting() const { return depth_ > 0; }

    /// Runs step now, or once the blocking call in progress has returned: a box opened
    /// from inside a wait would run an event loop inside the client library.
    static void whenIdle(std::function<void()> step);

private:
    WaitingWindow();

    InputHold hold_;
    QElapsedTimer clock_;
    int depth_ = 0;
    bool cancel_ = false;
    bool pumped_ = false;
    qint64 startedMs_ = 0;
    qint64 endedMs_ = -1;
};

} // namespace ui
