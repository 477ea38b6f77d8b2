#pragma once

#include "db/db_error.h"
#include "db/driver.h"
#include "db/odbc/call_thread.h"

#include <QSet>
#include <functional>
#include <memory>
#include <sql.h>

namespace db::odbc {

class OdbcResultStream;

/// The connection-string protocol ("ado") over unixODBC: the string goes to
/// SQLDriverConnectW without a prompt, after the provider mapping of
/// connection_string.h. Text travels as UTF-16 both ways; rows come in blocks of bound
/// columns. Nothing is sent after the login. The login waits ADO's 15 s unless the string
/// says otherwise; no statement time-out is set: the session is the driver's and the
/// server's defaults, read committed and autocommit.
///
/// Calls that may wait for the server run on a thread of their own (the login on one that
/// is left behind when the user cancels it, the session's calls on its CallThread) while
/// the calling thread waits for them through BlockingCalls (db/blocking_call.h): the
/// window repaints, and Esc cancels with SQLCancel, sent once the call thread waits for
/// the server (see sendCancel). A server that does not answer the cancel within
/// cancelAnswerMs has the session's socket shut down under the call, which then fails, and
/// the session is dead.
class OdbcDriver : public Driver
{
public:
    /// How often the window gets its turn while a call waits.
    static constexpr int pollMs = waitSliceMs;
    /// How long past its own time-out the window waits for a login the driver does not
    /// end.
    static constexpr int loginGraceSeconds = 5;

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
    bool takesConnectionString() const override { return true; }
    void requestCancel() override;
    bool wasCancelled() const override { return calls_.cancelSent(); }

private:
    friend class OdbcResultStream;

    SQLHSTMT newStatement();
    /// The results of a statement whose first call returned rc; throws for a failure or a
    /// cancel, with the statement dropped.
    std::unique_ptr<ResultStream> startStream(SQLHSTMT stmt, SQLRETURN rc, const char *call);
    /// Closes and frees a statement, its pending results dropped.
    void dropStatement(SQLHSTMT stmt);

    /// Runs call (on stmt, which a cancel stops) on the call thread and waits for it,
    /// giving the window its turn. closing: the call itself ends a result early (it
    /// sends the server a cancel), so it is given up like an unanswered cancel.
    SQLRETURN waitFor(SQLHSTMT stmt, const std::function<SQLRETURN()> &call, bool closing = false);
    /// True while a call of this session runs: nothing else may use the session then.
    bool inCall() const { return calls_.inCall(); }
    /// The error of a failed call: the cancel's or the lost connection's where that is what
    /// happened, else the driver's diagnostics.
    DbError failure(SQLSMALLINT handleType, SQLHANDLE handle, SQLRETURN rc, const char *call) const;
    /// The user asked to cancel the statement whose results are being read.
    bool cancelled() const { return calls_.cancelSent(); }
    void giveUp();
    /// Sends the cancel the user asked for once the call thread waits for the server.
    void sendCancel();
    /// Between quick calls made on the window's thread: the window gets its turn now and
    /// then, and Esc marks the statement cancelled.
    void pollBetweenCalls();

    SQLHENV env_ = SQL_NULL_HANDLE;
    SQLHDBC dbc_ = SQL_NULL_HANDLE;
    OdbcResultStream *active_ = nullptr;
    std::unique_ptr<CallThread> callThread_;
    QSet<int> sockets_;
    SQLHSTMT running_ = SQL_NULL_HANDLE;
    BlockingCalls calls_;
    /// The user's cancel waits for a moment when the driver survives it.
    bool cancelDeferred_ = false;
};

} // namespace db::odbc
