#pragma once

#include "db/driver.h"

#include <sql.h>

namespace db::odbc {

class OdbcResultStream;

/// The connection-string protocol ("ado") over unixODBC: the string goes to
/// SQLDriverConnectW without a prompt, after the provider mapping of
/// connection_string.h. Text travels as UTF-16 both ways; rows come in blocks of bound
/// columns. Nothing is sent after the login and no time-out is set: the session is the
/// driver's and the server's defaults, read committed and autocommit.
class OdbcDriver : public Driver
{
public:
    OdbcDriver();
    ~OdbcDriver() override;
    OdbcDriver(const OdbcDriver &) = delete;
    OdbcDriver &operator=(const OdbcDriver &) = delete;

    void open(const ConnectParams &params) override;
    void close() override;
    bool isOpen() const override { return dbc_ != SQL_NULL_HANDLE; }
    bool isAlive() const override;
    bool isBusy() const override;
    std::unique_ptr<ResultStream> execute(const QString &sql) override;
    std::unique_ptr<ResultStream> tables() override;
    QString currentDatabase() const override;

    /// The string SQLDriverConnectW gets for a login: the provider mapping, then the
    /// separate user and password where the string has none of its own. Throws DbError
    /// for a provider string that cannot be mapped.
    static QString driverConnectString(const ConnectParams &params);

private:
    friend class OdbcResultStream;

    SQLHSTMT newStatement();
    std::unique_ptr<ResultStream> startStream(SQLHSTMT stmt);

    SQLHENV env_ = SQL_NULL_HANDLE;
    SQLHDBC dbc_ = SQL_NULL_HANDLE;
    OdbcResultStream *active_ = nullptr;
};

} // namespace db::odbc
