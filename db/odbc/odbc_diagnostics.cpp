#include "db/odbc/odbc_diagnostics.h"

#include "db/driver.h"

#include <QStringList>
#include <algorithm>
#include <sqlext.h>
#include <sqlucode.h>
#include <vector>

namespace db::odbc {

namespace {

// Driver-specific fields of a record, as SQL Server's own ODBC drivers number them.
// FreeTDS's driver answers these two, and not the severity, procedure or server name;
// into the first it puts the message's severity, not its state (FreeTDS 1.3 hands the
// message's level where its record keeps the state), so the state stays unknown.
constexpr SQLSMALLINT diagMessageState = -1150;
constexpr SQLSMALLINT diagLine = -1154;

// The library's own messages (TDSE...) have numbers from 20000 to 20999; the server's
// have others, and the driver manager's and the driver's summaries have none.
bool fromServer(int native)
{
    return native != 0 && (native < 20000 || native > 20999);
}

ServerMessage record(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT i, bool *found)
{
    ServerMessage m;
    SQLWCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    std::vector<SQLWCHAR> text(1024);
    SQLRETURN rc = SQLGetDiagRecW(handleType, handle, i, state, &native, text.data(),
                                  SQLSMALLINT(text.size()), &length);
    if (rc == SQL_SUCCESS_WITH_INFO && length >= SQLSMALLINT(text.size())) {
        // The message did not fit: ask again with room for all of it.
        text.resize(size_t(length) + 1);
        rc = SQLGetDiagRecW(handleType, handle, i, state, &native, text.data(),
                            SQLSMALLINT(text.size()), &length);
    }
    *found = SQL_SUCCEEDED(rc);
    if (!*found) {
        return m;
    }
    m.text = QString::fromUtf16(reinterpret_cast<const char16_t *>(text.data()),
                                qMin<qsizetype>(length, qsizetype(text.size()) - 1));
    m.sqlState = QString::fromUtf16(reinterpret_cast<const char16_t *>(state), 5);
    m.nativeCode = int(native);
    if (fromServer(m.nativeCode)) {
        m.number = m.nativeCode;
        // Each is absent (an error) where the server sent 0.
        SQLINTEGER severity = 0;
        if (SQL_SUCCEEDED(
                SQLGetDiagFieldW(handleType, handle, i, diagMessageState, &severity, 0, nullptr))) {
            m.severity = int(severity);
        }
        SQLUSMALLINT line = 0;
        if (SQL_SUCCEEDED(SQLGetDiagFieldW(handleType, handle, i, diagLine, &line, 0, nullptr))) {
            m.line = int(line);
        }
    }
    return m;
}

/// The first maxDiagnosticRecords records of the handle; past them, how many more there
/// are (0 for none).
QList<ServerMessage> readRecords(SQLSMALLINT handleType, SQLHANDLE handle, qint64 *more)
{
    QList<ServerMessage> list;
    if (more != nullptr) {
        *more = 0;
    }
    if (handle == SQL_NULL_HANDLE) {
        return list;
    }
    for (SQLSMALLINT i = 1;; ++i) {
        if (i > maxDiagnosticRecords) {
            // A reply may carry any number of messages (a procedure raising errors in a
            // loop): the first ones say what went wrong, the rest are counted.
            SQLINTEGER total = 0;
            const SQLRETURN rc =
                SQLGetDiagFieldW(handleType, handle, 0, SQL_DIAG_NUMBER, &total, 0, nullptr);
            if (SQL_SUCCEEDED(rc) && total > maxDiagnosticRecords && more != nullptr) {
                *more = total - maxDiagnosticRecords;
            }
            break;
        }
        bool found = false;
        ServerMessage m = record(handleType, handle, i, &found);
        if (!found) {
            break;
        }
        list.append(std::move(m));
    }
    return list;
}

QStringList records(SQLSMALLINT handleType, SQLHANDLE handle)
{
    qint64 more = 0;
    QStringList texts;
    for (const ServerMessage &m : readRecords(handleType, handle, &more)) {
        texts.append(m.text);
    }
    if (more > 0) {
        texts.append(moreRecordsText(more));
    }
    return texts;
}

QString returnCodeName(SQLRETURN rc)
{
    switch (rc) {
    case SQL_ERROR:
        return QStringLiteral("SQL_ERROR");
    case SQL_INVALID_HANDLE:
        return QStringLiteral("SQL_INVALID_HANDLE");
    case SQL_NO_DATA:
        return QStringLiteral("SQL_NO_DATA");
    case SQL_NEED_DATA:
        return QStringLiteral("SQL_NEED_DATA");
    case SQL_STILL_EXECUTING:
        return QStringLiteral("SQL_STILL_EXECUTING");
    default:
        return QString::number(rc);
    }
}

QString withoutRecords(SQLRETURN rc, const char *call)
{
    return QStringLiteral("%1 returned %2 without a diagnostic record.")
        .arg(QLatin1String(call), returnCodeName(rc));
}

} // namespace

QString errorsAfterRows(SQLSMALLINT handleType, SQLHANDLE handle)
{
    bool error = false;
    bool any = false;
    for (SQLSMALLINT i = 1; i <= maxDiagnosticRecords; ++i) {
        SQLWCHAR state[6] = {0};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        SQLWCHAR text[2] = {0};
        const SQLRETURN rc =
            SQLGetDiagRecW(handleType, handle, i, state, &native, text, 2, &length);
        if (!SQL_SUCCEEDED(rc)) {
            break;
        }
        any = true;
        error = error || !(state[0] == u'0' && state[1] == u'1');
    }
    if (!any) {
        return resultTexts::failedAfterRows();
    }
    return error ? diagnosticsText(handleType, handle, SQL_ERROR, "SQLFetch") : QString();
}

QString moreRecordsText(qint64 count)
{
    return QStringLiteral("(%1 more messages not shown)").arg(count);
}

QString diagnosticsText(SQLSMALLINT handleType, SQLHANDLE handle, SQLRETURN rc, const char *call)
{
    const QStringList texts = records(handleType, handle);
    return texts.isEmpty() ? withoutRecords(rc, call) : texts.join(QStringLiteral("\r\n"));
}

QList<ServerMessage> diagnosticMessages(SQLSMALLINT handleType, SQLHANDLE handle)
{
    return readRecords(handleType, handle, nullptr);
}

QList<ServerMessage> diagnosticMessages(SQLSMALLINT firstType, SQLHANDLE first,
                                        SQLSMALLINT secondType, SQLHANDLE second)
{
    QList<ServerMessage> list = diagnosticMessages(firstType, first);
    return list.isEmpty() ? diagnosticMessages(secondType, second) : list;
}

ErrorKind failureKind(const QList<ServerMessage> &messages)
{
    // A warning or notice (class 01) comes with a success as well.
    const bool server = std::any_of(messages.cbegin(), messages.cend(), [](const ServerMessage &m) {
        return m.number != 0 && !m.sqlState.startsWith(QLatin1String("01"));
    });
    return server ? ErrorKind::Server : ErrorKind::Library;
}

QList<int> diagnosticNumbers(SQLSMALLINT handleType, SQLHANDLE handle)
{
    QList<int> numbers;
    if (handle == SQL_NULL_HANDLE) {
        return numbers;
    }
    for (SQLSMALLINT i = 1;; ++i) {
        SQLINTEGER native = 0;
        const SQLRETURN rc =
            SQLGetDiagFieldW(handleType, handle, i, SQL_DIAG_NATIVE, &native, 0, nullptr);
        if (!SQL_SUCCEEDED(rc)) {
            break;
        }
        numbers.append(int(native));
    }
    return numbers;
}

QString diagnosticsText(SQLSMALLINT firstType, SQLHANDLE first, SQLSMALLINT secondType,
                        SQLHANDLE second, SQLRETURN rc, const char *call)
{
    QStringList texts = records(firstType, first);
    if (texts.isEmpty()) {
        texts = records(secondType, second);
    }
    return texts.isEmpty() ? withoutRecords(rc, call) : texts.join(QStringLiteral("\r\n"));
}

} // namespace db::odbc
