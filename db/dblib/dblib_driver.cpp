#include "db/dblib/dblib_driver.h"

#include "db/db_error.h"
#include "db/dblib/dblib_library.h"
#include "db/dblib/dblib_result_stream.h"
#include "db/driver_factory.h"
#include "db/sql_text.h"
#include "db/vector_state.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

namespace db {

namespace {

const bool registered = registerDriver(protocols::freeTds(),
                                       [] { return std::make_unique<DbLibDriver>(); });

// dbopen gave no DBPROCESS and neither the library nor the server said why.
QString noHandleText()
{
    return QStringLiteral("The connection to the server failed, no proper handle was returned. "
                          "Insufficient memory, unable to connect for any reason. ");
}

// One login on its own thread. The thread and the driver share it; whoever comes last
// frees it.
struct LoginAttempt
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    DBPROCESS *dbproc = nullptr;
    DbLibDiagnostics diagnostics;
};

// How often the window gets its turn while a login waits.
constexpr std::chrono::milliseconds loginPoll{50};

// Owns a LOGINREC for as long as dbopen needs it, then frees it and with it the password.
class LoginRecord
{
public:
    LoginRecord(DbLibLibrary &lib, LOGINREC *login) : lib_(lib), login_(login) {}
    ~LoginRecord()
    {
        if (login_ != nullptr) {
            lib_.dbloginfree(login_);
        }
    }
    LoginRecord(const LoginRecord &) = delete;
    LoginRecord &operator=(const LoginRecord &) = delete;
    LOGINREC *get() const { return login_; }

private:
    DbLibLibrary &lib_;
    LOGINREC *login_;
};

} // namespace

// The driver whose blocking call runs on this thread: DB-Library's interrupt hook names
// only the DBPROCESS.
thread_local DbLibDriver *DbLibDriver::callingDriver_ = nullptr;

DbLibDriver::Call::Call(DbLibDriver &driver) : driver_(driver), previous_(callingDriver_)
{
    callingDriver_ = &driver;
    ++driver_.callDepth_;
    if (WaitObserver *observer = waitObserver()) {
        observer->callStarted();
    }
    // Whatever the window ran since the last call may have left the vector registers
    // marked in use; the library's row loop is SSE code that would pay for it.
    clearUpperVectorState();
}

DbLibDriver::Call::~Call()
{
    // The window hears of the end while the call still counts: what it repaints then
    // must not start another call on this session.
    if (WaitObserver *observer = waitObserver()) {
        observer->callEnded();
    }
    --driver_.callDepth_;
    callingDriver_ = previous_;
}

DbLibDriver::DbLibDriver() = default;

DbLibDriver::~DbLibDriver()
{
    close();
}

QString DbLibDriver::serverAddress(const QString &host, int port)
{
    if (port != 0 && !host.contains(QLatin1Char('\\'))) {
        return host + QLatin1Char(':') + QString::number(port);
    }
    return host;
}

void DbLibDriver::open(const ConnectParams &params)
{
    close();
    DbLibLibrary &lib = DbLibLibrary::load(params.libraryLocation);

    diagnostics_.clear();
    lib_ = &lib;
    cancelSent_ = false;
    gaveUp_ = false;
    loginCancelled_ = false;
    lib.dbsetlogintime(loginTimeoutSeconds);

    // DB-Library's login calls nothing back while it waits (its time-out cannot be
    // continued either), so it runs on a thread of its own while this one keeps the window
    // painted and watches for Esc. A cancelled login is left to end on that thread, which
    // then closes whatever it got.
    auto attempt = std::make_shared<LoginAttempt>();
    std::thread([attempt, &lib, user = params.user.toUtf8(), password = params.password.toUtf8(),
                 address = serverAddress(params.hostName, params.port).toUtf8()]() mutable {
        DBPROCESS *opened = nullptr;
        {
            DbLibDiagnostics::PendingLogin pending(&attempt->diagnostics);
            LoginRecord login(lib, lib.dblogin());
            // UTF-8 rather than a single-byte set: every name and value the server holds
            // reaches the window unchanged, whatever its script.
            const bool set = login.get() != nullptr &&
                             lib.dbsetlname(login.get(), user.constData(), DBSETUSER) != FAIL &&
                             lib.dbsetlname(login.get(), password.constData(), DBSETPWD) != FAIL &&
                             lib.dbsetlname(login.get(), "UTF-8", DBSETCHARSET) != FAIL;
            password.fill('\0');
            if (set) {
                // Microsoft's DB-Library behaviour: months 1 to 12 in cracked dates, and a
                // handler's exit request turns into a cancel instead of ending the program.
                opened = lib.tdsdbopen(login.get(), address.constData(), 1);
            }
        }
        std::lock_guard lock(attempt->mutex);
        attempt->done = true;
        if (attempt->abandoned) {
            if (opened != nullptr) {
                lib.dbclose(opened);
            }
            return;
        }
        attempt->dbproc = opened;
        attempt->finished.notify_one();
    }).detach();

    DBPROCESS *dbproc = nullptr;
    bool overdue = false;
    {
        const Call call(*this);
        WaitObserver *observer = waitObserver();
        QElapsedTimer waited;
        waited.start();
        std::unique_lock lock(attempt->mutex);
        while (!attempt->finished.wait_for(lock, loginPoll, [&] { return attempt->done; })) {
            lock.unlock();
            const bool cancel = observer != nullptr && observer->stillWaiting();
            lock.lock();
            // The library's own login time-out ends the attempt; should the library stay
            // in it anyway, the window does not wait with it.
            overdue = waited.elapsed() > (loginTimeoutSeconds + loginGraceSeconds) * 1000;
            if ((cancel || loginCancelled_ || overdue) && !attempt->done) {
                attempt->abandoned = true;
                loginCancelled_ = !overdue;
                break;
            }
            overdue = false;
        }
        dbproc = attempt->dbproc;
        if (!attempt->abandoned) {
            // The login thread is done with them.
            diagnostics_ = attempt->diagnostics;
        }
    }
    if (loginCancelled_) {
        diagnostics_.clear();
        throw DbError(ErrorKind::Cancelled, cancelTexts::login());
    }
    if (overdue) {
        diagnostics_.clear();
        throw DbError(ErrorKind::Library,
                      QStringLiteral("The login did not end within %1 seconds; it was given up.")
                          .arg(loginTimeoutSeconds + loginGraceSeconds));
    }
    if (dbproc == nullptr) {
        const DbError error(diagnostics_.failureKind(), diagnostics_.composeOr(noHandleText()),
                            diagnostics_.shownMessages());
        diagnostics_.clear();
        throw error;
    }

    dbproc_ = dbproc;
    DbLibDiagnostics::route(dbproc_, &diagnostics_);
    lib.dbsetinterrupt(dbproc_, &DbLibDriver::checkInterrupt, &DbLibDriver::handleInterrupt);
    try {
        if (!params.database.isEmpty()) {
            diagnostics_.clear();
            RETCODE used = FAIL;
            {
                const Call call(*this);
                used = lib.dbuse(dbproc_, params.database.toUtf8().constData());
            }
            if (used == FAIL || cancelSent_) {
                throw cancelSent_ ? DbError(ErrorKind::Cancelled, cancelTexts::login())
                                  : failed(QStringLiteral("The database %1 could not be opened.")
                                               .arg(params.database));
            }
        }
        diagnostics_.clear();
        // dbsetopt only queues "set textsize"; it goes out ahead of the next batch, the
        // settings of sessionTraits() that the connection sends at once.
        lib.dbsetopt(dbproc_, DBTEXTSIZE, "2147483647", 0);
    } catch (...) {
        release();
        throw;
    }
    diagnostics_.clear();
}

void DbLibDriver::close()
{
    if (dbproc_ == nullptr) {
        return;
    }
    if (active_ != nullptr) {
        active_->cancel();
    }
    release();
}

void DbLibDriver::release()
{
    if (active_ != nullptr) {
        active_->detach();
    }
    if (dbproc_ != nullptr) {
        {
            const Call call(*this);
            lib_->dbclose(dbproc_);
        }
        DbLibDiagnostics::route(dbproc_, nullptr);
        dbproc_ = nullptr;
    }
    diagnostics_.clear();
}

bool DbLibDriver::isAlive() const
{
    return dbproc_ != nullptr && lib_->dbdead(dbproc_) == FALSE;
}

bool DbLibDriver::isBusy() const
{
    return active_ != nullptr && active_->isPending();
}

std::unique_ptr<ResultStream> DbLibDriver::execute(const QString &sql)
{
    if (dbproc_ == nullptr) {
        throw DbError(ErrorKind::Tool, QStringLiteral("The connection is not open."));
    }
    if (isBusy()) {
        throw DbError(ErrorKind::Tool,
                      QStringLiteral("The connection is busy with the results of another "
                                     "statement."));
    }
    if (callDepth_ > 0) {
        // Asked from inside a wait (a repaint that wanted rows): DB-Library is in the middle
        // of another call on this session.
        throw DbError(ErrorKind::Tool,
                      QStringLiteral("The connection is busy with the results of another "
                                     "statement."));
    }
    // dbcmd takes a C string, which would end at the first NUL: a NUL inside a literal is
    // joined in as nchar(0), and one anywhere else is refused before anything is sent.
    const std::optional<QString> sendable = tsql::withoutNul(sql);
    if (!sendable) {
        throw DbError(ErrorKind::Tool,
                      QStringLiteral("The statement holds the character U+0000 (NUL) outside a "
                                     "string literal, which DB-Library cannot send."));
    }
    diagnostics_.clear();
    cancelSent_ = false;
    gaveUp_ = false;
    polledMs_ = coarseNowMs();
    bool sent = false;
    {
        const Call call(*this);
        sent = lib_->dbcmd(dbproc_, sendable->toUtf8().constData()) != FAIL &&
               lib_->dbsqlexec(dbproc_) != FAIL && !cancelSent_;
    }
    if (!sent) {
        const DbError error =
            failed(QStringLiteral("The statement failed without a message from the server."));
        diagnostics_.clear();
        if (isAlive()) {
            const Call call(*this);
            lib_->dbcancel(dbproc_);
        }
        diagnostics_.clear();
        throw error;
    }
    auto stream = std::make_unique<DbLibResultStream>(this);
    active_ = stream.get();
    return stream;
}

QString DbLibDriver::currentDatabase() const
{
    // The library follows the server's database changes (USE inside any batch included).
    const char *name = dbproc_ != nullptr ? lib_->dbname(dbproc_) : nullptr;
    return name == nullptr ? QString() : QString::fromUtf8(name);
}

QString DbLibDriver::failureText(const QString &fallback) const
{
    if (gaveUp_) {
        return cancelTexts::unanswered();
    }
    if (cancelSent_) {
        return cancelTexts::statement();
    }
    const QString words = diagnostics_.compose();
    if (!isAlive()) {
        return words.isEmpty() ? cancelTexts::lost()
                               : cancelTexts::lost() + QStringLiteral("\r\n") + words;
    }
    return words.isEmpty() ? fallback : words;
}

DbError DbLibDriver::failed(const QString &fallback) const
{
    const QString text = failureText(fallback);
    if (gaveUp_) {
        // The session went with the cancel nobody answered.
        return DbError(ErrorKind::LostConnection, text);
    }
    if (cancelSent_) {
        return DbError(ErrorKind::Cancelled, text);
    }
    return DbError(isAlive() ? diagnostics_.failureKind() : ErrorKind::LostConnection, text,
                   diagnostics_.shownMessages());
}

void DbLibDriver::requestCancel()
{
    if (callDepth_ == 0 || cancelSent_) {
        return;
    }
    if (dbproc_ == nullptr) {
        // The login in progress: its wait sees this and leaves it behind.
        loginCancelled_ = true;
        return;
    }
    cancelSent_ = true;
    cancelClock_.start();
    // Inside a wait DB-Library holds the session's wire: dbcancel only marks the cancel
    // and wakes the wait, which then sends the attention and reads on until the server
    // acknowledges it, so the interrupted call returns with its results dropped.
    lib_->dbcancel(dbproc_);
}

void DbLibDriver::pollBetweenCalls()
{
    if (cancelSent_ || dbproc_ == nullptr || callDepth_ > 0) {
        return;
    }
    const qint64 now = coarseNowMs();
    if (now - polledMs_ < betweenCallsMs) {
        return;
    }
    polledMs_ = now;
    WaitObserver *observer = waitObserver();
    if (observer == nullptr) {
        return;
    }
    // Rows that trickle in never let a wait time out, so the window would not get its
    // turn inside the calls: it gets it between them.
    const Call call(*this);
    if (observer->stillWaiting()) {
        cancelSent_ = true;
        cancelClock_.start();
        lib_->dbcancel(dbproc_);
    }
}

int DbLibDriver::checkInterrupt(void * /*dbproc*/)
{
    // Every poll of a waiting call goes to handleInterrupt: that is where the window
    // gets its turn.
    return TRUE;
}

int DbLibDriver::handleInterrupt(void *dbproc)
{
    DbLibDriver *driver = callingDriver_;
    if (driver == nullptr || (driver->dbproc_ != nullptr && driver->dbproc_ != dbproc)) {
        return INT_CONTINUE;
    }
    return driver->whileWaiting();
}

int DbLibDriver::whileWaiting()
{
    WaitObserver *observer = waitObserver();
    const bool wanted = observer != nullptr && observer->stillWaiting();
    if (cancelSent_) {
        if (cancelClock_.elapsed() >= cancelAnswerMs) {
            // The server is gone or hangs: the time-out this turns into closes the link.
            gaveUp_ = true;
            return INT_CANCEL;
        }
        return INT_CONTINUE;
    }
    if (wanted) {
        requestCancel();
    }
    return INT_CONTINUE;
}

SessionTraits DbLibDriver::sessionTraits() const
{
    SessionTraits traits;
    traits.afterLogin = QStringLiteral("set textsize 2147483647 set quoted_identifier on");
    traits.readsSessionFacts = true;
    // The server keeps an open transaction of a closed session until it notices the link
    // is gone; rolled back at close, no lock outlives the window's connection.
    traits.rollsBackOnClose = true;
    return traits;
}

} // namespace db
