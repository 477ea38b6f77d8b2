#pragma once

#include "db/db_error.h"

#include <QList>
#include <QString>
#include <algorithm>
#include <sybdb.h>

namespace db {

class DbLibLibrary;

/// Gathers what DB-Library reports for one session: its own errors through the error
/// handler and the server's messages through the message handler, and turns them into
/// the text the user sees.
///
/// DB-Library has one error handler and one message handler for the whole process. They
/// are routed here by DBPROCESS; a login in progress has no DBPROCESS of its own yet, so
/// it is registered as the pending login of its thread before dbopen, which is how the
/// server's own "Login failed" words reach the user instead of a bare "connection failed".
class DbLibDiagnostics
{
public:
    struct LibraryError
    {
        int severity = 0;
        int number = 0;
        int osNumber = 0;
        QString text;
        QString osText;
    };
    /// Installs the process-wide handlers of a freshly initialised library.
    static void installHandlers(const DbLibLibrary &lib);

    /// Routes the handlers' reports for dbproc to collector (nullptr: stop routing).
    static void route(DBPROCESS *dbproc, DbLibDiagnostics *collector);

    /// Routes every report for a DBPROCESS not known yet to collector for as long as
    /// it lives: the reports of dbopen come with a DBPROCESS that dbopen has not
    /// returned, and some come with none at all.
    class PendingLogin
    {
    public:
        explicit PendingLogin(DbLibDiagnostics *collector);
        ~PendingLogin();
        PendingLogin(const PendingLogin &) = delete;
        PendingLogin &operator=(const PendingLogin &) = delete;

    private:
        DbLibDiagnostics *previous_;
    };

    /// Server messages kept at most; a reply may carry any number (a procedure raising
    /// errors in a loop), and the rest are counted.
    static constexpr int maxMessages = 100;

    void clear();
    /// A server message of severity above 10 came: the server reported an error.
    bool hasServerError() const
    {
        return std::any_of(messages_.cbegin(), messages_.cend(),
                           [](const ServerMessage &m) { return m.severity > 10; });
    }
    bool isEmpty() const { return errors_.isEmpty() && messages_.isEmpty(); }
    const QList<LibraryError> &errors() const { return errors_; }
    const QList<ServerMessage> &messages() const { return messages_; }
    /// The server messages behind compose()'s text, each with its number, severity,
    /// state, line, procedure and server.
    QList<ServerMessage> shownMessages() const;
    /// What a failure reported here was: the server's when it sent an error, the
    /// library's otherwise.
    ErrorKind failureKind() const
    {
        return hasServerError() ? ErrorKind::Server : ErrorKind::Library;
    }

    /// The user's text: a "DBError : [nnnn] : text" line per library error of severity
    /// above 1, each followed by its "OSError : [nnnn] : text" line when the operating
    /// system gave a number above 1, then the text of each server message of severity
    /// above 1 except 5701 (the change of database every login and "use" reports). Lines
    /// are joined by CR LF, with no break after the last, and a last line counts the
    /// messages past maxMessages. Empty when nothing qualifies.
    QString compose() const;

    /// compose(), or fallback when it is empty.
    QString composeOr(const QString &fallback) const;

private:
    static int onError(DBPROCESS *dbproc, int severity, int dberr, int oserr, char *dberrstr,
                       char *oserrstr);
    static int onMessage(DBPROCESS *dbproc, DBINT msgno, int msgstate, int severity, char *msgtext,
                         char *srvname, char *proc, int line);
    static DbLibDiagnostics *collectorFor(DBPROCESS *dbproc);
    /// A message that compose() shows: 5701 is the change of database every login and
    /// "use" reports.
    static bool shown(const ServerMessage &m) { return m.severity > 1 && m.number != 5701; }

    QList<LibraryError> errors_;
    QList<ServerMessage> messages_;
    /// Messages past maxMessages, counted, not kept.
    qint64 messagesPast_ = 0;
};

} // namespace db
