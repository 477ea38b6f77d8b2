#include "db/dblib/dblib_diagnostics.h"

#include "db/dblib/dblib_library.h"

#include <QHash>
#include <QStringList>
#include <algorithm>
#include <iterator>
#include <mutex>

namespace db {

namespace {

std::mutex routesMutex;
QHash<DBPROCESS *, DbLibDiagnostics *> &routes()
{
    static QHash<DBPROCESS *, DbLibDiagnostics *> map;
    return map;
}

// A login runs on the thread that called dbopen, and the handlers run on that thread
// while it does, so the pending login belongs to the thread.
thread_local DbLibDiagnostics *pendingLogin = nullptr;

QString fromLibrary(const char *text)
{
    return text == nullptr ? QString() : QString::fromUtf8(text);
}

} // namespace

void DbLibDiagnostics::installHandlers(const DbLibLibrary &lib)
{
    lib.dberrhandle(&DbLibDiagnostics::onError);
    lib.dbmsghandle(&DbLibDiagnostics::onMessage);
}

void DbLibDiagnostics::route(DBPROCESS *dbproc, DbLibDiagnostics *collector)
{
    std::lock_guard lock(routesMutex);
    if (collector == nullptr) {
        routes().remove(dbproc);
    } else {
        routes().insert(dbproc, collector);
    }
}

DbLibDiagnostics::PendingLogin::PendingLogin(DbLibDiagnostics *collector) : previous_(pendingLogin)
{
    pendingLogin = collector;
}

DbLibDiagnostics::PendingLogin::~PendingLogin()
{
    pendingLogin = previous_;
}

DbLibDiagnostics *DbLibDiagnostics::collectorFor(DBPROCESS *dbproc)
{
    if (dbproc != nullptr) {
        std::lock_guard lock(routesMutex);
        if (DbLibDiagnostics *known = routes().value(dbproc)) {
            return known;
        }
    }
    return pendingLogin;
}

int DbLibDiagnostics::onError(DBPROCESS *dbproc, int severity, int dberr, int oserr, char *dberrstr,
                              char *oserrstr)
{
    if (DbLibDiagnostics *collector = collectorFor(dbproc)) {
        const LibraryError error{severity, dberr, oserr, fromLibrary(dberrstr),
                                 fromLibrary(oserrstr)};
        // FreeTDS reports some failures (a login time-out, a refused connection) once from
        // the socket layer and again from the call that waited on it: the user reads each
        // once.
        const bool seen = std::any_of(collector->errors_.cbegin(), collector->errors_.cend(),
                                      [&error](const LibraryError &e) {
                                          return e.number == error.number &&
                                                 e.osNumber == error.osNumber &&
                                                 e.text == error.text && e.osText == error.osText;
                                      });
        if (!seen) {
            collector->errors_.append(error);
        }
    }
    // Cancel the call that failed. INT_EXIT would end the program, and INT_CONTINUE on a
    // time-out would keep a stalled login waiting past its time-out.
    return INT_CANCEL;
}

int DbLibDiagnostics::onMessage(DBPROCESS *dbproc, DBINT msgno, int msgstate, int severity,
                                char *msgtext, char *srvname, char *proc, int line)
{
    if (DbLibDiagnostics *collector = collectorFor(dbproc)) {
        if (collector->messages_.size() < maxMessages) {
            ServerMessage m;
            m.number = int(msgno);
            m.severity = severity;
            m.state = msgstate;
            m.line = line;
            m.procedure = fromLibrary(proc);
            m.server = fromLibrary(srvname);
            m.text = fromLibrary(msgtext);
            collector->messages_.append(m);
        } else {
            ++collector->messagesPast_;
        }
    }
    return 0;
}

void DbLibDiagnostics::clear()
{
    errors_.clear();
    messages_.clear();
    messagesPast_ = 0;
}

QString DbLibDiagnostics::compose() const
{
    QStringList lines;
    for (const LibraryError &e : errors_) {
        if (e.severity <= 1) {
            continue;
        }
        lines << QString::asprintf("DBError : [%4.4d] : ", e.number) + e.text;
        if (e.osNumber > 1) {
            lines << QString::asprintf("OSError : [%4.4d] : ", e.osNumber) + e.osText;
        }
    }
    for (const ServerMessage &m : messages_) {
        if (shown(m)) {
            lines << m.text;
        }
    }
    if (messagesPast_ > 0) {
        lines << QStringLiteral("(%1 more messages not shown)").arg(messagesPast_);
    }
    return lines.join(QStringLiteral("\r\n"));
}

QList<ServerMessage> DbLibDiagnostics::shownMessages() const
{
    QList<ServerMessage> list;
    std::copy_if(messages_.cbegin(), messages_.cend(), std::back_inserter(list), &shown);
    return list;
}

QString DbLibDiagnostics::composeOr(const QString &fallback) const
{
    const QString text = compose();
    return text.isEmpty() ? fallback : text;
}

} // namespace db
