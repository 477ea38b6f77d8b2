#include "db/odbc/odbc_diagnostics.h"

#include "db/driver.h"

#include <QStringList>
#include <sqlext.h>
#include <sqlucode.h>
#include <vector>

namespace db::odbc {

namespace {

QStringList records(SQLSMALLINT handleType, SQLHANDLE handle)
{
    QStringList texts;
    if (handle == SQL_NULL_HANDLE) {
        return texts;
    }
    for (SQLSMALLINT i = 1;; ++i) {
        if (i > maxDiagnosticRecords) {
            // A reply may carry any number of messages (a procedure raising errors in a
            // loop): the first ones say what went wrong, the rest are counted.
            SQLINTEGER total = 0;
            const SQLRETURN rc =
                SQLGetDiagFieldW(handleType, handle, 0, SQL_DIAG_NUMBER, &total, 0, nullptr);
            if (SQL_SUCCEEDED(rc) && total > maxDiagnosticRecords) {
                texts.append(moreRecordsText(total - maxDiagnosticRecords));
            }
            break;
        }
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
        if (!SQL_SUCCEEDED(rc)) {
            break;
        }
        texts.append(QString::fromUtf16(reinterpret_cast<const char16_t *>(text.data()),
                                        qMin<qsizetype>(length, qsizetype(text.size()) - 1)));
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

QList<int> diagnosticNumbers(SQLSMALLINT handleType, SQLHANDLE handle)
{
    QList<int> numbers;
    if (handle == SQL_NULL_HANDLE) {
        return numbers;
    }
    for (SQLSMALLINT i = 1;; ++i) {
        SQLINTEGER native = 0;
        const SQLRETURN rc = SQLGetDiagFieldW(handleType, handle, i, SQL_DIAG_NATIVE, &native, 0,
                                              nullptr);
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
