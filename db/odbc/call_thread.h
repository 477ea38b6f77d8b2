#pragma once

#include <QSet>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sql.h>
#include <thread>

namespace db::odbc {

/// The thread that makes a session's blocking ODBC calls. ODBC offers no hook inside its
/// waits, so the thread that asks (the window's) hands each call over and waits in short
/// steps, repainting and watching for Esc in between; SQLCancel from that thread then
/// stops the call, as ODBC allows for a statement that runs on another thread.
class CallThread
{
public:
    CallThread();
    /// Waits for the call in progress, if any, then ends the thread.
    ~CallThread();
    CallThread(const CallThread &) = delete;
    CallThread &operator=(const CallThread &) = delete;

    /// Hands call over; one at a time.
    void start(std::function<SQLRETURN()> call);

    /// Waits up to ms for the call handed over to return. True, with its result in rc,
    /// once it has.
    bool wait(int ms, SQLRETURN &rc);

    /// True when the thread sits blocked in a system call that waits for the network (a
    /// poll or a read). A call of FreeTDS's driver waits there only inside the driver,
    /// with the statement's lock held; everywhere else (the driver working through what
    /// came, the driver manager copying its diagnostic records afterwards) the thread
    /// runs, or waits on something else.
    bool waitsOnNetwork() const;

private:
    void run();

    std::mutex mutex_;
    std::condition_variable toThread_;
    std::condition_variable toCaller_;
    std::function<SQLRETURN()> call_;
    bool handed_ = false;
    bool returned_ = false;
    bool quit_ = false;
    SQLRETURN rc_ = SQL_ERROR;
    std::atomic<long> threadId_{0};
    std::thread thread_;
};

/// The process's connected TCP sockets now, as descriptors.
QSet<int> tcpSockets();

/// Shuts down (without closing) each socket of after that is not in before: the ones a
/// login opened. A call blocked reading from one of them then returns with an error, and
/// the descriptor stays the library's to close, so it cannot be reused under it.
void shutDownNewSockets(const QSet<int> &before, const QSet<int> &after);

} // namespace db::odbc
