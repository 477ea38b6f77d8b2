#pragma once

#include "db/result_stream.h"

#include <QString>
#include <chrono>
#include <ctime>
#include <memory>

namespace db {

/// What a login hands to a driver. Each protocol reads the fields it needs: DB-Library
/// uses all of them; a connection-string driver takes the finished string from
/// database and the user and password as separate arguments.
struct ConnectParams
{
    QString hostName;
    int port = 0;
    QString database;
    QString user;
    QString password;
    QString libraryLocation;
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

/// What a driver tells the program while it sits in a blocking call of its client library
/// (a login, a statement, a fetch). The calls come on the thread that made the blocking
/// call, from inside it: the window repaints there and watches for the user's cancel, but
/// must start no database work of its own.
class WaitObserver
{
public:
    virtual ~WaitObserver() = default;
    /// A blocking call starts or ends; calls may nest.
    virtual void callStarted() = 0;
    virtual void callEnded() = 0;
    /// The call still waits for the server (about once a second), or a run of calls goes
    /// on (a fetch, row by row). True once for each time the user asked to cancel.
    virtual bool stillWaiting() = 0;
};

/// The observer every driver reports to; nullptr (the default) for none.
inline WaitObserver *&waitObserver()
{
    static WaitObserver *observer = nullptr;
    return observer;
}

/// Milliseconds of a monotonic clock that may lag by a few: cheap enough to read once a
/// row of a fetch, where the precise clock would cost a noticeable share of the loop.
inline qint64 coarseNowMs()
{
#ifdef CLOCK_MONOTONIC_COARSE
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
#else
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}

/// How long a server has to answer a cancel before its session is given up, whatever the
/// protocol.
inline constexpr int cancelAnswerMs = 1500;
/// How often a run of quick calls (a fetch) lets the window repaint and look for a cancel.
inline constexpr int betweenCallsMs = 250;

/// The texts of a call the user cancelled, whatever the protocol.
namespace cancelTexts {
inline QString login()
{
    return QStringLiteral("The login was cancelled.");
}
inline QString statement()
{
    return QStringLiteral("The statement was cancelled.");
}
inline QString unanswered()
{
    return QStringLiteral("The statement was cancelled. The server did not answer the cancel, "
                          "so the connection to it was closed.");
}
/// The first line of every error that shows the session gone.
inline QString lost()
{
    return QStringLiteral("The connection to the server was lost.");
}
} // namespace cancelTexts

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
