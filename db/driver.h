#pragma once

#include "db/blocking_call.h"
#include "db/result_stream.h"

#include <QString>
#include <memory>

namespace db {

/// What a login hands to a driver. Each protocol reads the fields it needs: DB-Library
/// all but connectionString; a connection-string driver connectionString, with the user
/// and password as separate arguments.
struct ConnectParams
{
    QString hostName;
    int port = 0;
    QString database;
    QString user;
    QString password;
    QString libraryLocation;
    /// The whole connection string of a protocol that takes one (Driver::
    /// takesConnectionString()); empty for the others.
    QString connectionString;
};

/// What a protocol does around a session besides carrying statements: the connection
/// runs these steps itself (see catalog.h), so no driver holds SQL of its own.
struct SessionTraits
{
    /// Statements sent right after the login, as one batch; empty for none.
    QString afterLogin;
    /// The session facts (collation, date format, version) are read after the login.
    bool readsSessionFacts = false;
    /// "if @@trancount > 0 rollback" goes out before the session ends.
    bool rollsBackOnClose = false;
};

/// The texts of a result that ended otherwise than the server said.
namespace resultTexts {
/// The statement's end said it failed after its rows came, and no message said why.
inline QString failedAfterRows()
{
    return QStringLiteral("The server reported an error at the end of the rows, without a "
                          "message. The rows shown may not be all of them.");
}
} // namespace resultTexts

/// One protocol's way to a server: a transport for statement texts and their results.
/// The connection owns exactly one open driver at a time and never knows which protocol
/// is behind it.
class Driver
{
public:
    virtual ~Driver() = default;

    /// Logs in. Throws DbError with the user-facing text; after a failure nothing the
    /// attempt made is left open. The driver does not keep params.password.
    virtual void open(const ConnectParams &params) = 0;

    /// Ends the session; sends nothing. Never throws; does nothing when not open.
    virtual void close() = 0;

    virtual bool isOpen() const = 0;

    /// False when the client library reports the session dead (the link broke), so the
    /// connection can log in again before the next statement.
    virtual bool isAlive() const = 0;

    /// True while a result stream of this driver still has rows or results pending.
    virtual bool isBusy() const = 0;

    /// Sends a statement text as it stands and returns its results. Throws DbError when
    /// the first statement of the text fails.
    virtual std::unique_ptr<ResultStream> execute(const QString &sql) = 0;

    /// The client library's own table catalog call (ODBC's SQLTables), as a result with a
    /// TABLE_NAME column; nullptr when the protocol has none and the server's catalog
    /// procedure is asked instead.
    virtual std::unique_ptr<ResultStream> tables() { return nullptr; }

    /// The database the session is in now, as the server last announced it; empty when
    /// the client library cannot tell without asking the server.
    virtual QString currentDatabase() const { return {}; }

    /// True for a protocol whose login is one connection string: the connection's
    /// Database property holds that string (ADO's convention), and the driver gets it as
    /// ConnectParams::connectionString, with no database name.
    virtual bool takesConnectionString() const { return false; }

    /// What the connection does around this protocol's sessions.
    virtual SessionTraits sessionTraits() const { return {}; }

    /// Asks the call in progress (login, statement or fetch) to stop: the server is told
    /// to cancel it, and the call fails with a cancelTexts text. When the server does not
    /// answer the cancel within a few seconds the session is closed and isAlive() turns
    /// false. May be called from the WaitObserver's stillWaiting(); does nothing when no
    /// call runs or the protocol cannot cancel.
    virtual void requestCancel() {}

    /// True when the last statement or catalog call was cancelled at the user's request,
    /// whether or not its caller let the failure through; false again once the next one
    /// starts.
    virtual bool wasCancelled() const { return false; }
};

} // namespace db
