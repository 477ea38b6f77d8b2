#include "db/odbc/odbc_driver.h"

#include "db/db_error.h"
#include "db/driver_factory.h"
#include "db/odbc/connection_string.h"
#include "db/odbc/odbc_diagnostics.h"
#include "db/odbc/odbc_result_stream.h"
#include "db/sql_text.h"

#include <QElapsedTimer>
#include <algorithm>
#include <memory>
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

// The library's own number for "the connection was made and the login was not
// answered" (TDSEFCON): FreeTDS's only word when encryption ends a login. A login the
// server refused carries the server's number as well, one that timed out or found no
// server another number.
constexpr int loginNotAnswered = 20002;

// A line after the driver's words for a login that ended before it was answered while
// the string required or refused encryption: those words alone never name it.
QString encryptionLine(const DriverLogin &login, const QList<int> &numbers)
{
    const bool onlyNotAnswered = numbers.contains(loginNotAnswered) &&
                                 std::all_of(numbers.cbegin(), numbers.cend(),
                                             [](int n) { return n == 0 || n == loginNotAnswered; });
    if (!onlyNotAnswered) {
        return {};
    }
    if (login.encryption == Encryption::Require) {
        return QStringLiteral("This login requires encryption (%1): the driver ends it this way "
                              "when the server offers no encryption or the encrypted link "
                              "cannot be set up.")
            .arg(login.encryptionSource);
    }
    if (login.encryption == Encryption::Off) {
        return QStringLiteral("This login refuses encryption (%1): a server that requires "
                              "encryption ends it this way.")
            .arg(login.encryptionSource);
    }
    return {};
}

QString busyText()
{
    return QStringLiteral("The connection is busy with the results of another statement.");
}

} // namespace

OdbcDriver::OdbcDriver() = default;

OdbcDriver::~OdbcDriver()
{
    close();
    if (env_ != SQL_NULL_HANDLE) {
        // Fails, and leaves the environment be, while a cancelled login still holds a
        // connection of it on its thread.
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
    }
}

void OdbcDriver::open(const ConnectParams &params)
{
    close();
    // Mapped first: a string that cannot be honoured fails before any handle is made.
    DriverLogin login =
        toDriverLogin(params.connectionString, freeTdsDriver(), {params.user, params.password});
    QString connectString = withCredentials(login.text, params.user, params.password);
    wipe(login.text);

    if (env_ == SQL_NULL_HANDLE) {
        const SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
        if (!SQL_SUCCEEDED(rc)) {
            env_ = SQL_NULL_HANDLE;
            wipe(connectString);
            throw DbError(ErrorKind::Library,
                          QStringLiteral("The ODBC driver manager could not make an "
                                         "environment (SQLAllocHandle returned %1).")
                              .arg(rc));
        }
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    }
    SQLHDBC dbc = SQL_NULL_HANDLE;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc);
    if (!SQL_SUCCEEDED(rc)) {
        wipe(connectString);
        throw DbError(ErrorKind::Library,
                      diagnosticsText(SQL_HANDLE_ENV, env_, rc, "SQLAllocHandle"),
                      diagnosticMessages(SQL_HANDLE_ENV, env_));
    }
    // Before the login, so that nothing goes to the server for it: read committed is
    // the server's own default, and SQL Server has no level below it that a client
    // library offers as "chaos". No connection or query time-out is set; the login waits
    // as long as ADO's open would.
    SQLSetConnectAttr(dbc, SQL_ATTR_TXN_ISOLATION,
                      reinterpret_cast<SQLPOINTER>(SQLULEN(SQL_TXN_READ_COMMITTED)), 0);
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(SQLULEN(login.loginTimeoutSeconds)), 0);

    calls_.startStatement();
    const QSet<int> before = tcpSockets();
    // The login runs on a thread of its own, which a cancel leaves behind: it then
    // disconnects and frees the handle itself.
    auto result = std::make_shared<SQLRETURN>(SQL_ERROR);
    const BlockingCalls::LoginEnd end = calls_.runLogin(
        [result, dbc, text = std::move(connectString)]() mutable {
            *result = SQLDriverConnectW(dbc, nullptr, wide(text), SQL_NTS, nullptr, 0, nullptr,
                                        SQL_DRIVER_NOPROMPT);
            wipe(text);
        },
        [result, dbc] {
            if (SQL_SUCCEEDED(*result)) {
                SQLDisconnect(dbc);
            }
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        },
        // FreeTDS 1.3 keeps the time-out for each try, and after a try at TDS 7.4 that got
        // no answer at all its try at TDS 5.0 ends in a logout that waits again and again:
        // the window does not wait with it.
        login.loginTimeoutSeconds > 0 ? qint64(login.loginTimeoutSeconds + loginGraceSeconds) * 1000
                                      : 0);
    wipe(connectString);
    if (end != BlockingCalls::LoginEnd::Finished) {
        // The login's own socket, shut down, ends the wait on that thread soon; a login
        // FreeTDS never ends stays on its thread, which frees the handle if it ever does.
        shutDownNewSockets(before, tcpSockets());
        if (end == BlockingCalls::LoginEnd::Cancelled) {
            throw DbError(ErrorKind::Cancelled, cancelTexts::login());
        }
        throw DbError(ErrorKind::Library, cancelTexts::loginNotAnswered(login.loginTimeoutSeconds));
    }
    rc = *result;
    if (!SQL_SUCCEEDED(rc)) {
        QString text =
            diagnosticsText(SQL_HANDLE_DBC, dbc, SQL_HANDLE_ENV, env_, rc, "SQLDriverConnectW");
        const QString line = encryptionLine(login, diagnosticNumbers(SQL_HANDLE_DBC, dbc));
        if (!line.isEmpty()) {
            text += QStringLiteral("\r\n") + line;
        }
        const QList<ServerMessage> messages =
            diagnosticMessages(SQL_HANDLE_DBC, dbc, SQL_HANDLE_ENV, env_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        throw DbError(failureKind(messages), text, messages);
    }
    dbc_ = dbc;
    const QSet<int> after = tcpSockets();
    sockets_.clear();
    for (int fd : after) {
        if (!before.contains(fd)) {
            sockets_.insert(fd);
        }
    }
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
    sockets_.clear();
}

bool OdbcDriver::isAlive() const
{
    if (dbc_ == SQL_NULL_HANDLE) {
        return false;
    }
    if (inCall()) {
        // The handle is the call thread's until the call returns.
        return !calls_.gaveUp();
    }
    SQLUINTEGER dead = SQL_CD_FALSE;
    const SQLRETURN rc = SQLGetConnectAttrW(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
    return SQL_SUCCEEDED(rc) && dead == SQL_CD_FALSE;
}

QString OdbcDriver::currentDatabase() const
{
    if (dbc_ == SQL_NULL_HANDLE || inCall()) {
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

void OdbcDriver::requestCancel()
{
    if (calls_.requestCancel(dbc_ == SQL_NULL_HANDLE) != BlockingCalls::Cancel::Session) {
        return;
    }
    cancelDeferred_ = running_ != SQL_NULL_HANDLE;
    sendCancel();
}

void OdbcDriver::sendCancel()
{
    if (!cancelDeferred_ || running_ == SQL_NULL_HANDLE || !callThread_ ||
        !callThread_->waitsOnNetwork()) {
        return;
    }
    cancelDeferred_ = false;
    // The server's time to answer counts from here.
    calls_.restartCancelClock();
    // The one call ODBC allows on a statement that another thread is running: the driver
    // sends the server an attention, and the call returns once it is answered. Only while
    // the call thread waits for the server inside the driver: FreeTDS's SQLCancel that
    // finds the statement unlocked (the driver done, the driver manager still copying its
    // diagnostic records on the call thread) frees those records and reads the connection
    // itself, under the other thread, and with thousands of records the process dies. At
    // every other moment the call ends by itself soon, and is dropped as cancelled then.
    SQLCancel(running_);
}

void OdbcDriver::pollBetweenCalls()
{
    // ODBC's cancel needs a call to stop: a cancel asked for here is only marked, and the
    // next call of the result fails with it.
    calls_.pollBetweenCalls();
}

void OdbcDriver::giveUp()
{
    calls_.markGivenUp();
    // The call blocked on the socket fails at once; the session is dead from then on.
    shutDownNewSockets({}, sockets_);
}

SQLRETURN OdbcDriver::waitFor(SQLHSTMT stmt, const std::function<SQLRETURN()> &call, bool closing)
{
    if (!callThread_) {
        callThread_ = std::make_unique<CallThread>();
    }
    SQLRETURN rc = SQL_ERROR;
    bool polled = false;
    {
        const BlockingCalls::Call scope(calls_);
        QElapsedTimer closingClock;
        if (closing) {
            closingClock.start();
        } else {
            running_ = stmt;
        }
        callThread_->start(call);
        while (!callThread_->wait(pollMs, rc)) {
            polled = true;
            if (calls_.windowTurn()) {
                requestCancel();
            }
            sendCancel();
            // A cancel not sent yet is not unanswered: the call works on what came, and
            // shutting the socket down would not end that work any sooner.
            const bool unanswered = (!cancelDeferred_ && calls_.cancelUnanswered()) ||
                                    (closing && closingClock.elapsed() >= cancelAnswerMs);
            if (unanswered && !calls_.gaveUp()) {
                giveUp();
            }
        }
        running_ = SQL_NULL_HANDLE;
        cancelDeferred_ = false;
    }
    if (polled) {
        calls_.polledNow();
    } else if (!closing) {
        // Quick calls one after the other (a fetch of rows that trickle in) never wait
        // long enough above: the window gets its turn between them. Not after a close,
        // which is itself the end of a result and may come from the middle of a reset.
        pollBetweenCalls();
    }
    return rc;
}

DbError OdbcDriver::failure(SQLSMALLINT handleType, SQLHANDLE handle, SQLRETURN rc,
                            const char *call) const
{
    if (calls_.gaveUp() || calls_.cancelSent()) {
        return calls_.failure(ErrorKind::Server, {}, {}, true);
    }
    // Both read before isAlive(), which asks the connection's handle and so clears the
    // records it holds.
    QList<ServerMessage> messages = diagnosticMessages(handleType, handle, SQL_HANDLE_DBC, dbc_);
    const QString words = diagnosticsText(handleType, handle, SQL_HANDLE_DBC, dbc_, rc, call);
    const bool alive = isAlive();
    const ErrorKind kind = failureKind(messages);
    return calls_.failure(kind, words, std::move(messages), alive);
}

SQLHSTMT OdbcDriver::newStatement()
{
    if (dbc_ == SQL_NULL_HANDLE) {
        throw DbError(ErrorKind::Tool, QStringLiteral("The connection is not open."));
    }
    if (isBusy() || inCall()) {
        // inCall: asked from inside a wait (a repaint that wanted rows) while another call
        // of this session runs.
        throw DbError(ErrorKind::Tool, busyText());
    }
    SQLHSTMT stmt = SQL_NULL_HANDLE;
    const SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
    if (!SQL_SUCCEEDED(rc)) {
        throw failure(SQL_HANDLE_DBC, dbc_, rc, "SQLAllocHandle");
    }
    calls_.startStatement();
    // Forward-only and read-only, the driver's default: the rows are kept on this side
    // in the row store, which is what a client-side static cursor is. Asking the FreeTDS
    // driver for SQL_CURSOR_STATIC would instead open a server cursor (sp_cursoropen)
    // and fetch through it.
    return stmt;
}

std::unique_ptr<ResultStream> OdbcDriver::startStream(SQLHSTMT stmt, SQLRETURN rc, const char *call)
{
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
        const DbError error = failure(SQL_HANDLE_STMT, stmt, rc, call);
        dropStatement(stmt);
        throw error;
    }
    if (calls_.cancelSent()) {
        // Esc came as the call returned: what it started is dropped all the same.
        const DbError error = failure(SQL_HANDLE_STMT, stmt, rc, call);
        dropStatement(stmt);
        throw error;
    }
    auto stream = std::make_unique<OdbcResultStream>(this, stmt);
    active_ = stream.get();
    return stream;
}

void OdbcDriver::dropStatement(SQLHSTMT stmt)
{
    // Closing a statement with results still coming makes the driver cancel them and wait
    // for the server's answer, which a hung server never gives.
    if (!inCall() && !calls_.gaveUp()) {
        waitFor(
            SQL_NULL_HANDLE, [stmt] { return SQLFreeStmt(stmt, SQL_CLOSE); }, true);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

std::unique_ptr<ResultStream> OdbcDriver::execute(const QString &sql)
{
    // FreeTDS's driver ends the text at the first NUL, whatever length it is given: a NUL
    // inside a literal is joined in as nchar(0), and one anywhere else is refused before
    // anything is sent.
    const std::optional<QString> text = tsql::withoutNul(sql);
    if (!text) {
        throw DbError(ErrorKind::Tool,
                      QStringLiteral("The statement holds the character U+0000 (NUL) outside a "
                                     "string literal, which the ODBC driver cannot send."));
    }
    SQLHSTMT stmt = newStatement();
    const SQLRETURN rc = waitFor(stmt, [stmt, &text] {
        return SQLExecDirectW(stmt, wide(*text), SQLINTEGER(text->size()));
    });
    return startStream(stmt, rc, "SQLExecDirectW");
}

std::unique_ptr<ResultStream> OdbcDriver::tables()
{
    SQLHSTMT stmt = newStatement();
    // No restriction at all: every kind of table of every schema, as the catalog lists it.
    const SQLRETURN rc = waitFor(
        stmt, [stmt] { return SQLTablesW(stmt, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); });
    return startStream(stmt, rc, "SQLTablesW");
}

} // namespace db::odbc
