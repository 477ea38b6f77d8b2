#include "db/dblib_driver.h"

#include "db/db_error.h"
#include "db/dblib_library.h"
#include "db/dblib_result_stream.h"

namespace db {

namespace {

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
        // dbsetopt only queues "set textsize"; it goes out ahead of the next batch.
        lib.dbsetopt(dbproc_, DBTEXTSIZE, "2147483647", 0);
        runToEnd(QStringLiteral("set textsize 2147483647 set quoted_identifier on"));
        readSessionFacts();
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
    if (isAlive()) {
        // The server keeps an open transaction of a closed session until it notices the
        // link is gone; roll it back now so no lock outlives the window's connection.
        try {
            runToEnd(QStringLiteral("if @@trancount > 0 rollback"));
        } catch (const DbError &) {
            // Closing goes on whatever the server answers.
        }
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
    collation_.clear();
    dateFormat_.clear();
    serverVersion_.clear();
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

void DbLibDriver::runToEnd(const QString &sql)
{
    std::unique_ptr<ResultStream> results = execute(sql);
    while (results->nextResult()) {
    }
}

QString DbLibDriver::readSilently(const QString &sql)
{
    QString value;
    try {
        std::unique_ptr<ResultStream> results = execute(sql);
        while (results->nextResult()) {
            if (!results->columns().isEmpty() && value.isNull() && results->nextRow()) {
                value = results->value(0).toString();
            }
        }
    } catch (const DbError &) {
        // A server that cannot tell is no reason to refuse the login.
    }
    diagnostics_.clear();
    return value;
}

void DbLibDriver::readSessionFacts()
{
    // One statement each: a server that lacks one of these functions rejects the whole
    // batch it stands in, and the others should still be read.
    collation_ = readSilently(QStringLiteral(
        "select convert(nvarchar(128), databasepropertyex(db_name(), 'Collation'))"));
    if (collation_.isEmpty()) {
        // The server's default, which a database without its own collation uses.
        collation_ = readSilently(
            QStringLiteral("select convert(nvarchar(128), serverproperty('Collation'))"));
    }
    dateFormat_ = readSilently(
        QStringLiteral("select dateformat from master.dbo.syslanguages where langid = @@langid"));
    serverVersion_ = readSilently(
        QStringLiteral("select convert(nvarchar(128), serverproperty('ProductVersion'))"));
}

QStringList DbLibDriver::tableNames(const QString &pattern)
{
    QString sql = QStringLiteral("exec sp_tables null, null, null, null");
    if (!pattern.isEmpty()) {
        QString quoted = pattern;
        quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
        sql = QStringLiteral("exec sp_tables N'%1', null, null, null").arg(quoted);
    }
    QStringList names;
    std::unique_ptr<ResultStream> results = execute(sql);
    while (results->nextResult()) {
        const QList<Column> &columns = results->columns();
        if (columns.isEmpty()) {
            continue;
        }
        qsizetype nameColumn = 2; // TABLE_QUALIFIER, TABLE_OWNER, TABLE_NAME, ...
        for (qsizetype i = 0; i < columns.size(); ++i) {
            if (columns[i].name.compare(QLatin1String("TABLE_NAME"), Qt::CaseInsensitive) == 0) {
                nameColumn = i;
                break;
            }
        }
        if (nameColumn >= columns.size()) {
            continue;
        }
        while (results->nextRow()) {
            names.append(results->value(int(nameColumn)).toString());
        }
    }
    return names;
}

} // namespace db
