/*
 * Runs handed-over calls on one worker thread and lets the caller wait for each in bounded steps.
 * start and wait share call_, handed_, returned_ and rc_ under mutex_, with toThread_ waking the
 * worker and toCaller_ the waiter. Calls go one at a time, because start overwrites call_.
 * waitsOnNetwork reads the worker's current system call from /proc by the id that run stores.
 * tcpSockets and shutDownNewSockets find and shut the TCP sockets that appeared between two
 * snapshots.
 */
#include "db/odbc/call_thread.h"

#include <QDir>
#include <QFile>
#include <chrono>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace db::odbc {

// thread_ is declared last, so every member run() touches is built before the thread starts.
CallThread::CallThread() : thread_([this] { run(); }) {}

CallThread::~CallThread()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    // The worker only looks at quit_ while idle, and handed_ wins over it, so a running or
    // just-handed call finishes before join returns.
    toThread_.notify_one();
    thread_.join();
}

void CallThread::start(std::function<SQLRETURN()> call)
{
    {
        std::lock_guard lock(mutex_);
        call_ = std::move(call);
        handed_ = true;
        // Cleared here so a wait for this call cannot report the previous call's result.
        returned_ = false;
    }
    toThread_.notify_one();
}

bool CallThread::wait(int ms, SQLRETURN &rc)
{
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and a call that returned before wait began. On a
    // timeout the call keeps running, and the caller may wait again.
    if (!toCaller_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return returned_; })) {
        return false;
    }
    rc = rc_;
    // Cleared so a second wait for the same call times out instead of returning rc again.
    returned_ = false;
    return true;
}

namespace {

bool waitsForInput(long call)
{
    switch (call) {
#ifdef SYS_read
    case SYS_read:
#endif
#ifdef SYS_recvfrom
    case SYS_recvfrom:
#endif
#ifdef SYS_recvmsg
    case SYS_recvmsg:
#endif
#ifdef SYS_poll
    case SYS_poll:
#endif
#ifdef SYS_ppoll
    case SYS_ppoll:
#endif
#ifdef SYS_select
    case SYS_select:
#endif
#ifdef SYS_pselect6
    case SYS_pselect6:
#endif
        return true;
    default:
        return false;
    }
}

} // namespace

bool CallThread::waitsOnNetwork() const
{
    const long id = threadId_.load();
    if (id == 0) {
        return false;
    }
    // The kernel's word on what the thread does now: "running", or the number of the
    // system call it is blocked in, then its arguments.
    QFile file(QStringLiteral("/proc/self/task/%1/syscall").arg(id));
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray line = file.read(32);
    const qsizetype space = line.indexOf(' ');
    // A running thread's line is just "running", with no space, so it gives false here.
    if (space <= 0) {
        return false;
    }
    bool number = false;
    const long call = line.left(space).toLong(&number);
    return number && waitsForInput(call);
}

void CallThread::run()
{
    // Stored first, so waitsOnNetwork can name /proc/self/task/<id> as soon as it is nonzero.
    threadId_ = long(::syscall(SYS_gettid));
    std::unique_lock lock(mutex_);
    for (;;) {
        toThread_.wait(lock, [this] { return handed_ || quit_; });
        if (handed_) {
            handed_ = false;
            std::function<SQLRETURN()> call = std::move(call_);
            // Released during the call so that wait() and the destructor can take the mutex while
            // it blocks.
            lock.unlock();
            const SQLRETURN rc = call();
            lock.lock();
            rc_ = rc;
            returned_ = true;
            toCaller_.notify_one();
            continue;
        }
        return;
    }
}

QSet<int> tcpSockets()
{
    QSet<int> sockets;
    const QStringList entries =
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString &entry : entries) {
        bool number = false;
        const int fd = entry.toInt(&number);
        struct stat status
        {
        };
        if (!number || fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) {
            continue;
        }
        int type = 0;
        socklen_t typeSize = sizeof type;
        sockaddr_storage address{};
        socklen_t addressSize = sizeof address;
        // Only stream sockets with an IPv4 or IPv6 peer count. getpeername fails for one that is
        // unconnected or listening.
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) == 0 && type == SOCK_STREAM &&
            getpeername(fd, reinterpret_cast<sockaddr *>(&address), &addressSize) == 0 &&
            (address.ss_family == AF_INET || address.ss_family == AF_INET6)) {
            sockets.insert(fd);
        }
    }
    return sockets;
}

void shutDownNewSockets(const QSet<int> &before, const QSet<int> &after)
{
    for (int fd : after) {
        if (!before.contains(fd)) {
            shutdown(fd, SHUT_RDWR);
        }
    }
}

} // namespace db::odbc
