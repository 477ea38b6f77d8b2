#include "db/odbc/odbc_driver.h"

#include "db/db_error.h"
#include "db/driver_factory.h"
#include "db/odbc/connection_string.h"
#include "db/odbc/odbc_diagnostics.h"
#include "db/odbc/odbc_result_stream.h"

#include <sqlext.h>
#include <sqlucode.h>

namespace db::odbc {

namespace {

const bool registered =
    registerDriver(protocols::odbc(), [] { return std::make_unique<OdbcDriver>(); });

SQLWCHAR *wide(const QString &text)
{
    // unixODBC's SQLWCHAR is a UTF-16 unit, the same as QChar.
    static_assert(sizeof(SQLWCHAR) == sizeof(char16_t));
    return const_cast<SQLWCHAR *>(reinterpret_cast<const SQLWCHAR *>(text.utf16()));
}

// Overwrites the text in place, so the password it held does not linger in freed memory.
void wipe(QString &text)
{
    text.fill(QChar(u'\0'));
    text.clear();
}

} // namespace

OdbcDriver::OdbcDriver() = default;

OdbcDriver::~OdbcDriver()
{
    close();
    if (env_ != SQL_NULL_HANDLE) {
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
    }
}

QString OdbcDriver::driverConnectString(const ConnectParams &params)
{
    return withCredentials(toOdbcString(params.database, freeTdsDriver()), params.user,
                           params.password);
}

void OdbcDriver::open(const ConnectParams &params)
{
    close();
    // Mapped first: a string that cannot be honoured fails before any handle is made.
    QString connectString = driverConnectString(params);

    if (env_ == SQL_NULL_HANDLE) {
        const SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
        if (!SQL_SUCCEEDED(rc)) {
            env_ = SQL_NULL_HANDLE;
            wipe(connectString);
            throw DbError(QStringLiteral("The ODBC driver manager could not make an "
                                         "environment (SQLAllocHandle returned %1).")
                              .arg(rc));
        }
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    }
    SQLHDBC dbc = SQL_NULL_HANDLE;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc);
    if (!SQL_SUCCEEDED(rc)) {
        wipe(connectString);
        throw DbError(diagnosticsText(SQL_HANDLE_ENV, env_, rc, "SQLAllocHandle"));
    }
    // Before the login, so that nothing goes to the server for it: read committed is
    // the server's own default, and SQL Server has no level below it that a client
    // library offers as "chaos". No login, connection or query time-out is set.
    SQLSetConnectAttr(dbc, SQL_ATTR_TXN_ISOLATION,
                      reinterpret_cast<SQLPOINTER>(SQLULEN(SQL_TXN_READ_COMMITTED)), 0);

    {
        const ObservedCall waiting;
        rc = SQLDriverConnectW(dbc, nullptr, wide(connectString), SQL_NTS, nullptr, 0, nullptr,
                               SQL_DRIVER_NOPROMPT);
    }
    wipe(connectString);
    if (!SQL_SUCCEEDED(rc)) {
        const QString text =
            diagnosticsText(SQL_HANDLE_DBC, dbc, SQL_HANDLE_ENV, env_, rc, "SQLDriverConnectW");
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        throw DbError(text);
    }
    dbc_ = dbc;
}

void OdbcDriver::close()
{
    if (dbc_ == SQL_NULL_HANDLE) {
        return;
    }
    if (active_ != nullptr) {
        active_->release();
    }
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    dbc_ = SQL_NULL_HANDLE;
}

bool OdbcDriver::isAlive() const
{
    if (dbc_ == SQL_NULL_HANDLE) {
        return false;
    }
    SQLUINTEGER dead = SQL_CD_FALSE;
    const SQLRETURN rc = SQLGetConnectAttrW(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
    return SQL_SUCCEEDED(rc) && dead == SQL_CD_FALSE;
}

QString OdbcDriver::currentDatabase() const
{
    if (dbc_ == SQL_NULL_HANDLE) {
        return {};
    }
    // The driver follows the server's database changes; asking costs no round trip.
    SQLWCHAR name[256] = {};
    SQLINTEGER length = 0;
    const SQLRETURN rc =
        SQLGetConnectAttrW(dbc_, SQL_ATTR_CURRENT_CATALOG, name, SQLINTEGER(sizeof name), &length);
    if (!SQL_SUCCEEDED(rc) || length <= 0) {
        return {};
    }
    const qsizetype units =
        qMin<qsizetype>(length / qsizetype(sizeof(SQLWCHAR)), qsizetype(std::size(name)) - 1);
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(name), units);
}

bool OdbcDriver::isBusy() const
{
    return active_ != nullptr && active_->isPending();
}

SQLHSTMT OdbcDriver::newStatement()
{
    if (dbc_ == SQL_NULL_HANDLE) {
        throw DbError(QStringLiteral("The connection is not open."));
    }
    if (isBusy()) {
        throw DbError(QStringLiteral("The connection is busy with the results of another "
                                     "statement."));
    }
    SQLHSTMT stmt = SQL_NULL_HANDLE;
    const SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
    if (!SQL_SUCCEEDED(rc)) {
        throw DbError(diagnosticsText(SQL_HANDLE_DBC, dbc_, rc, "SQLAllocHandle"));
    }
    // Forward-only and read-only, the driver's default: the rows are kept on this side
    // in the row store, which is what a client-side static cursor is. Asking the FreeTDS
    // driver for SQL_CURSOR_STATIC would instead open a server cursor (sp_cursoropen)
    // and fetch through it.
    return stmt;
}

std::unique_ptr<ResultStream> OdbcDriver::startStream(SQLHSTMT stmt)
{
    auto stream = std::make_unique<OdbcResultStream>(this, stmt);
    active_ = stream.get();
    return stream;
}

std::unique_ptr<ResultStream> OdbcDriver::execute(const QString &sql)
{
    SQLHSTMT stmt = newStatement();
    QString text = sql;
    SQLRETURN rc = SQL_ERROR;
    {
        const ObservedCall waiting;
        rc = SQLExecDirectW(stmt, wide(text), SQLINTEGER(text.size()));
    }
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
        const QString message =
            diagnosticsText(SQL_HANDLE_STMT, stmt, SQL_HANDLE_DBC, dbc_, rc, "SQLExecDirectW");
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        throw DbError(message);
    }
    return startStream(stmt);
}

std::unique_ptr<ResultStream> OdbcDriver::tables()
{
    SQLHSTMT stmt = newStatement();
    // No restriction at all: every kind of table of every schema, as the catalog lists it.
    SQLRETURN rc = SQL_ERROR;
    {
        const ObservedCall waiting;
        rc = SQLTablesW(stmt, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    }
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
        const QString message =
            diagnosticsText(SQL_HANDLE_STMT, stmt, SQL_HANDLE_DBC, dbc_, rc, "SQLTablesW");
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        throw DbError(message);
    }
    return startStream(stmt);
}

} // namespace db::odbc
