#include "db/dblib/dblib_driver.h"

#include "db/db_error.h"
#include "db/dblib/dblib_library.h"
#include "db/dblib/dblib_result_stream.h"
#include "db/driver_factory.h"
#include "db/sql_text.h"

#include <memory>

namespace db {

namespace {

const bool registered =
    registerDriver(protocols::freeTds(), [] { return std::make_unique<DbLibDriver>(); });

// dbopen gave no DBPROCESS and neither the library nor the server said why.
QString noHandleText()
{
    return QStringLiteral("The connection to the server failed, no proper handle was returned. "
                          "Insufficient memory, unable to connect for any reason. ");
}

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
    calls_.startStatement();
    lib.dbsetlogintime(loginTimeoutSeconds);

    // DB-Library's login calls nothing back while it waits (its time-out cannot be
    // continued either), so it runs on a thread of its own while this one keeps the window
    // painted and watches for Esc. A cancelled login is left to end on that thread, which
    // then closes whatever it got.
    struct Attempt
    {
        DBPROCESS *dbproc = nullptr;
        DbLibDiagnostics diagnostics;
    };
    auto attempt = std::make_shared<Attempt>();
    const BlockingCalls::LoginEnd end = calls_.runLogin(
        [attempt, &lib, user = params.user.toUtf8(), password = params.password.toUtf8(),
         address = serverAddress(params.hostName, params.port).toUtf8()]() mutable {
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
                attempt->dbproc = lib.tdsdbopen(login.get(), address.constData(), 1);
            }
        },
        [attempt, &lib] {
            if (attempt->dbproc != nullptr) {
                lib.dbclose(attempt->dbproc);
            }
        },
        qint64(loginTimeoutSeconds + loginGraceSeconds) * 1000);
    if (end == BlockingCalls::LoginEnd::Cancelled) {
        throw DbError(ErrorKind::Cancelled, cancelTexts::login());
    }
    if (end == BlockingCalls::LoginEnd::Overdue) {
        throw DbError(ErrorKind::Library,
                      cancelTexts::loginNotEnded(loginTimeoutSeconds + loginGraceSeconds));
    }
    // The login thread is done with them.
    DBPROCESS *dbproc = attempt->dbproc;
    diagnostics_ = attempt->diagnostics;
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
                const BlockingCalls::Call call(calls_);
                used = lib.dbuse(dbproc_, params.database.toUtf8().constData());
            }
            if (calls_.cancelSent()) {
                throw DbError(ErrorKind::Cancelled, cancelTexts::login());
            }
            if (used == FAIL) {
                throw failure(
                    QStringLiteral("The database %1 could not be opened.").arg(params.database));
            }
        }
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
            const BlockingCalls::Call call(calls_);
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
    if (calls_.inCall()) {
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
    calls_.startStatement();
    bool sent = false;
    {
        const BlockingCalls::Call call(calls_);
        sent = lib_->dbcmd(dbproc_, sendable->toUtf8().constData()) != FAIL &&
               lib_->dbsqlexec(dbproc_) != FAIL && !calls_.cancelSent();
    }
    if (!sent) {
        const DbError error =
            failure(QStringLiteral("The statement failed without a message from the server."));
        diagnostics_.clear();
        if (isAlive()) {
            const BlockingCalls::Call call(calls_);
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

DbError DbLibDriver::failure(const QString &fallback) const
{
    return calls_.failure(diagnostics_.failureKind(), diagnostics_.compose(),
                          diagnostics_.shownMessages(), isAlive(), fallback);
}

void DbLibDriver::requestCancel()
{
    if (calls_.requestCancel(dbproc_ == nullptr) == BlockingCalls::Cancel::Session) {
        // Inside a wait DB-Library holds the session's wire: dbcancel only marks the
        // cancel and wakes the wait, which then sends the attention and reads on until the
        // server acknowledges it, so the interrupted call returns with its results dropped.
        lib_->dbcancel(dbproc_);
    }
}

void DbLibDriver::pollBetweenCalls()
{
    // Rows that trickle in never let a wait time out, so the window would not get its
    // turn inside the calls: it gets it between them.
    if (dbproc_ != nullptr && calls_.pollBetweenCalls()) {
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
    auto *driver = static_cast<DbLibDriver *>(BlockingCalls::callingOwner());
    if (driver == nullptr || (driver->dbproc_ != nullptr && driver->dbproc_ != dbproc)) {
        return INT_CONTINUE;
    }
    return driver->whileWaiting();
}

int DbLibDriver::whileWaiting()
{
    const bool wanted = calls_.windowTurn();
    if (calls_.cancelSent()) {
        if (calls_.cancelUnanswered()) {
            // The server is gone or hangs: the time-out this turns into closes the link.
            calls_.markGivenUp();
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
    // The text size is set here, not by dbsetopt(DBTEXTSIZE): DB-Library sends that as a
    // request of its own, a round trip more for every login.
    traits.afterLogin = QStringLiteral("set textsize 2147483647 set quoted_identifier on");
    traits.readsSessionFacts = true;
    // The server keeps an open transaction of a closed session until it notices the link
    // is gone; rolled back at close, no lock outlives the window's connection.
    traits.rollsBackOnClose = true;
    return traits;
}

} // namespace db
