#pragma once

#include "db/db_error.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <chrono>
#include <ctime>
#include <functional>

/// Every call that blocks in a client library (a login, a statement, a fetch) goes through
/// here, whatever the protocol: the window hears of it and gets its turn while it waits,
/// the user's cancel is sent once and given up when the server does not answer it, and a
/// call that was cancelled, given up or cut off fails with the same words and kind. A
/// driver adds only its protocol's part: how a cancel is said, and how a session that
/// does not answer is cut.
namespace db {

/// What a driver tells the program while it sits in a blocking call of its client library
/// (a login, a statement, a fetch). The calls come on the thread that made the blocking
/// call, from inside it: the window repaints there and watches for the user's cancel, but
/// must start no database work of its own.
class WaitObserver
{
public:
    virtual ~WaitObserver() = default;
    /// A blocking call starts or ends; calls may nest.
    virtual void callStarted() = 0;
    virtual void callEnded() = 0;
    /// The call still waits for the server (a few times a second), or a run of calls goes
    /// on (a fetch, row by row). True once for each time the user asked to cancel.
    virtual bool stillWaiting() = 0;
};

/// The observer every driver reports to; nullptr (the default) for none.
inline WaitObserver *&waitObserver()
{
    static WaitObserver *observer = nullptr;
    return observer;
}

/// Milliseconds of a monotonic clock that may lag by a few: cheap enough to read once a
/// row of a fetch, where the precise clock would cost a noticeable share of the loop.
inline qint64 coarseNowMs()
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

/// How long a server has to answer a cancel before its session is given up, whatever the
/// protocol.
inline constexpr int cancelAnswerMs = 1500;
/// How often a run of quick calls (a fetch) lets the window repaint and look for a cancel.
inline constexpr int betweenCallsMs = 250;
/// How often the window gets its turn while one call waits (where the protocol lets the
/// program choose).
inline constexpr int waitSliceMs = 50;

/// The texts of a call the user cancelled, or that was given up, whatever the protocol.
namespace cancelTexts {
inline QString login()
{
    return QStringLiteral("The login was cancelled.");
}
inline QString statement()
{
    return QStringLiteral("The statement was cancelled.");
}
inline QString unanswered()
{
    return QStringLiteral("The statement was cancelled. The server did not answer the cancel, "
                          "so the connection to it was closed.");
}
/// The first line of every error that shows the session gone.
inline QString lost()
{
    return QStringLiteral("The connection to the server was lost.");
}
/// A login the client library did not end after its own time-out and a grace.
inline QString loginNotEnded(int seconds)
{
    return QStringLiteral("The login did not end within %1 seconds; it was given up.").arg(seconds);
}
/// A login the server did not answer within the time-out the connection string gave.
inline QString loginNotAnswered(int seconds)
{
    return QStringLiteral("The server did not answer the login within %1 seconds; it was "
                          "given up.")
        .arg(seconds);
}
} // namespace cancelTexts

/// The blocking calls of one driver's session: how deep they nest, and the user's cancel
/// of the one in progress.
class BlockingCalls
{
public:
    /// hookOwner: what callingOwner() names while a call of these runs (DB-Library's
    /// interrupt hook names only its session handle); nullptr for none.
    explicit BlockingCalls(void *hookOwner = nullptr) : hookOwner_(hookOwner) {}
    BlockingCalls(const BlockingCalls &) = delete;
    BlockingCalls &operator=(const BlockingCalls &) = delete;

    /// One blocking call, for as long as it lives: counted, told to the window, and named
    /// to the thread. Calls nest.
    class Call
    {
    public:
        explicit Call(BlockingCalls &calls);
        ~Call();
        Call(const Call &) = delete;
        Call &operator=(const Call &) = delete;

    private:
        BlockingCalls &calls_;
        void *previous_;
    };

    /// True while a call runs: nothing else may use the session then (a repaint inside
    /// the wait that wanted rows is refused as busy).
    bool inCall() const { return depth_ > 0; }

    /// The hookOwner of the innermost call running on this thread; nullptr for none.
    static void *callingOwner();

    /// A statement (or catalog call) starts: no cancel pending, and the window's next turn
    /// between calls counted from now.
    void startStatement();

    /// What the driver does for a cancel the user asked for.
    enum class Cancel {
        /// No call runs, or the cancel went already.
        Nothing,
        /// A login runs: its wait leaves it behind (runLogin).
        Login,
        /// Marked sent now: the driver says so to the server in its protocol's way.
        Session,
    };
    Cancel requestCancel(bool loggingIn);

    /// The user asked to cancel the statement in progress, and its failure says so.
    bool cancelSent() const { return cancelSent_; }
    /// The server's time to answer counts from now: the cancel has really gone out.
    void restartCancelClock() { cancelClock_.start(); }
    /// The cancel went more than cancelAnswerMs ago and the call still waits.
    bool cancelUnanswered() const
    {
        return cancelSent_ && cancelClock_.isValid() && cancelClock_.elapsed() >= cancelAnswerMs;
    }
    /// The session is given up (cut by the driver); the call's failure says so.
    void markGivenUp() { gaveUp_ = true; }
    bool gaveUp() const { return gaveUp_; }

    /// The window's turn inside a call that waits; true when the user asked to cancel.
    bool windowTurn();

    /// The window's turn between quick calls (a fetch of rows that trickle in, whose waits
    /// never last long enough for a turn inside them), about every betweenCallsMs; not
    /// inside a call. True when the user asked to cancel just now: the cancel is marked
    /// sent, and the driver says so to the server.
    bool pollBetweenCalls();
    /// The window had its turn just now, inside a call that waited.
    void polledNow() { polledMs_ = coarseNowMs(); }

    /// How a login's wait ended.
    enum class LoginEnd { Finished, Cancelled, Overdue };
    /// Runs login on a thread of its own, as neither client library lets the program in
    /// while its login waits, and waits for it in slices, giving the window its turn. A
    /// login the user cancels, or that is still running after overdueMs (0: no limit), is
    /// left behind: leftBehind then runs on that thread once login returns, to close
    /// whatever it got. Both own what they share with each other.
    LoginEnd runLogin(std::function<void()> login, std::function<void()> leftBehind,
                      qint64 overdueMs);

    /// The error of a failed call: a cancelled one's, a given-up one's or a lost
    /// session's when that is what happened, whatever the driver's words; else the
    /// driver's words (fallback when there are none) with the given kind. The server's
    /// messages ride along either way, except for a cancel.
    DbError failure(ErrorKind kind, const QString &words, QList<ServerMessage> messages, bool alive,
                    const QString &fallback = {}) const;

private:
    void *hookOwner_;
    int depth_ = 0;
    bool loginCancelled_ = false;
    bool cancelSent_ = false;
    bool gaveUp_ = false;
    QElapsedTimer cancelClock_;
    qint64 polledMs_ = 0;
};

} // namespace db
