#include "db/dblib/dblib_driver.h"

#include "db/db_error.h"
#include "db/driver_factory.h"
#include "db/dblib/dblib_library.h"
#include "db/dblib/dblib_result_stream.h"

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
    DBPROCESS *dbproc = nullptr;
    {
        DbLibDiagnostics::PendingLogin pending(&diagnostics_);
        LoginRecord login(lib, lib.dblogin());
        if (login.get() == nullptr) {
            throw DbError(diagnostics_.composeOr(noHandleText()));
        }
        QByteArray password = params.password.toUtf8();
        // UTF-8 rather than a single-byte set: every name and value the server holds
        // reaches the window unchanged, whatever its script.
        const bool set =
            lib.dbsetlname(login.get(), params.user.toUtf8().constData(), DBSETUSER) != FAIL &&
            lib.dbsetlname(login.get(), password.constData(), DBSETPWD) != FAIL &&
            lib.dbsetlname(login.get(), "UTF-8", DBSETCHARSET) != FAIL;
        password.fill('\0');
        if (!set) {
            throw DbError(diagnostics_.composeOr(noHandleText()));
        }
        lib.dbsetlogintime(loginTimeoutSeconds);
        const QByteArray address = serverAddress(params.hostName, params.port).toUtf8();
        // Microsoft's DB-Library behaviour: months 1 to 12 in cracked dates, and a
        // handler's exit request turns into a cancel instead of ending the program.
        dbproc = lib.tdsdbopen(login.get(), address.constData(), 1);
    }
    if (dbproc == nullptr) {
        const QString text = diagnostics_.composeOr(noHandleText());
        diagnostics_.clear();
        throw DbError(text);
    }

    lib_ = &lib;
    dbproc_ = dbproc;
    DbLibDiagnostics::route(dbproc_, &diagnostics_);
    try {
        if (!params.database.isEmpty()) {
            diagnostics_.clear();
            if (lib.dbuse(dbproc_, params.database.toUtf8().constData()) == FAIL) {
                throw DbError(diagnostics_.composeOr(
                    QStringLiteral("The database %1 could not be opened.").arg(params.database)));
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
        lib_->dbclose(dbproc_);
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
        throw DbError(QStringLiteral("The connection is not open."));
    }
    if (isBusy()) {
        throw DbError(QStringLiteral("The connection is busy with the results of another "
                                     "statement."));
    }
    diagnostics_.clear();
    if (lib_->dbcmd(dbproc_, sql.toUtf8().constData()) == FAIL ||
        lib_->dbsqlexec(dbproc_) == FAIL) {
        const QString text = diagnostics_.composeOr(
            QStringLiteral("The statement failed without a message from the server."));
        diagnostics_.clear();
        if (isAlive()) {
            lib_->dbcancel(dbproc_);
        }
        diagnostics_.clear();
        throw DbError(text);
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
