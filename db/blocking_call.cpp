#include "db/blocking_call.h"

#include "db/vector_state.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace db {

namespace {

// The owner of the innermost blocking call on this thread.
thread_local void *calling = nullptr;

// One login on its own thread. The thread and the waiting side share it; whoever comes
// last frees it.
struct LoginAttempt
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    std::function<void()> login;
    std::function<void()> leftBehind;
};

} // namespace

BlockingCalls::Call::Call(BlockingCalls &calls) : calls_(calls), previous_(calling)
{
    calling = calls.hookOwner_;
    ++calls_.depth_;
    if (WaitObserver *observer = waitObserver()) {
        observer->callStarted();
    }
    // Whatever the window ran since the last call may have left the vector registers
    // marked in use; a client library's row loop is SSE code that would pay for it.
    clearUpperVectorState();
}

BlockingCalls::Call::~Call()
{
    // The window hears of the end while the call still counts: what it repaints then
    // must not start another call on this session.
    if (WaitObserver *observer = waitObserver()) {
        observer->callEnded();
    }
    --calls_.depth_;
    calling = previous_;
}

void *BlockingCalls::callingOwner()
{
    return calling;
}

void BlockingCalls::startStatement()
{
    cancelSent_ = false;
    gaveUp_ = false;
    polledMs_ = coarseNowMs();
}

BlockingCalls::Cancel BlockingCalls::requestCancel(bool loggingIn)
{
    if (depth_ == 0 || cancelSent_) {
        return Cancel::Nothing;
    }
    if (loggingIn) {
        // The login's wait sees this and leaves it behind.
        loginCancelled_ = true;
        return Cancel::Login;
    }
    cancelSent_ = true;
    cancelClock_.start();
    return Cancel::Session;
}

bool BlockingCalls::windowTurn()
{
    WaitObserver *observer = waitObserver();
    return observer != nullptr && observer->stillWaiting();
}

bool BlockingCalls::pollBetweenCalls()
{
    if (cancelSent_ || depth_ > 0) {
        return false;
    }
    const qint64 now = coarseNowMs();
    if (now - polledMs_ < betweenCallsMs) {
        return false;
    }
    polledMs_ = now;
    if (waitObserver() == nullptr) {
        return false;
    }
    bool wanted = false;
    {
        // Counted as a call: what the window repaints now must not use the session.
        const Call call(*this);
        wanted = windowTurn();
    }
    if (!wanted) {
        return false;
    }
    cancelSent_ = true;
    cancelClock_.start();
    return true;
}

BlockingCalls::LoginEnd BlockingCalls::runLogin(std::function<void()> login,
                                                std::function<void()> leftBehind, qint64 overdueMs)
{
    loginCancelled_ = false;
    auto attempt = std::make_shared<LoginAttempt>();
    attempt->login = std::move(login);
    attempt->leftBehind = std::move(leftBehind);
    std::thread([attempt] {
        attempt->login();
        std::lock_guard lock(attempt->mutex);
        attempt->done = true;
        if (attempt->abandoned) {
            if (attempt->leftBehind) {
                attempt->leftBehind();
            }
            return;
        }
        attempt->finished.notify_one();
    }).detach();

    LoginEnd end = LoginEnd::Finished;
    {
        const Call call(*this);
        QElapsedTimer waited;
        waited.start();
        std::unique_lock lock(attempt->mutex);
        while (!attempt->finished.wait_for(lock, std::chrono::milliseconds(waitSliceMs),
                                           [&] { return attempt->done; })) {
            lock.unlock();
            const bool cancel = windowTurn();
            lock.lock();
            // The library's own login time-out should end the attempt; should the library
            // stay in it anyway, the window does not wait with it.
            const bool overdue = overdueMs > 0 && waited.elapsed() > overdueMs;
            if ((cancel || loginCancelled_ || overdue) && !attempt->done) {
                attempt->abandoned = true;
                end = overdue ? LoginEnd::Overdue : LoginEnd::Cancelled;
                break;
            }
        }
    }
    loginCancelled_ = false;
    return end;
}

DbError BlockingCalls::failure(ErrorKind kind, const QString &words, QList<ServerMessage> messages,
                               bool alive, const QString &fallback) const
{
    if (gaveUp_) {
        return DbError(ErrorKind::LostConnection, cancelTexts::unanswered());
    }
    if (cancelSent_) {
        return DbError(ErrorKind::Cancelled, cancelTexts::statement());
    }
    if (!alive) {
        return DbError(ErrorKind::LostConnection,
                       words.isEmpty() ? cancelTexts::lost()
                                       : cancelTexts::lost() + QStringLiteral("\r\n") + words,
                       std::move(messages));
    }
    return DbError(kind, words.isEmpty() ? fallback : words, std::move(messages));
}

} // namespace db
