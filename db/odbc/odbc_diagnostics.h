#pragma once

#include "db/db_error.h"

#include <QList>
#include <QString>
#include <sql.h>

namespace db::odbc {

/// Diagnostic records read from one handle at most; the rest are counted, not read.
inline constexpr int maxDiagnosticRecords = 100;

/// The line that stands for the records past maxDiagnosticRecords.
QString moreRecordsText(qint64 count);

/// The diagnostic records of the handle (the first maxDiagnosticRecords, then a line that
/// counts the rest), each record's message text word for word, in the driver's order,
/// joined by CR LF. Where the driver left no record, the text says which call failed and
/// with which return code, since nothing else can.
QString diagnosticsText(SQLSMALLINT handleType, SQLHANDLE handle, SQLRETURN rc, const char *call);

/// For a call that returned SQL_SUCCESS_WITH_INFO or failed after rows came: the text of
/// the handle's records when one of them is an error (a SQLSTATE not of class 01), the
/// text of a failure without a message when there is no record at all, and nothing when
/// the records are all warnings and notices.
QString errorsAfterRows(SQLSMALLINT handleType, SQLHANDLE handle);

/// The same, trying each handle in turn and taking the first that has records.
QString diagnosticsText(SQLSMALLINT firstType, SQLHANDLE first, SQLSMALLINT secondType,
                        SQLHANDLE second, SQLRETURN rc, const char *call);

/// The diagnostic records of the handle (the first maxDiagnosticRecords) with what the
/// driver tells of each: its SQLSTATE, native code and text; for the server's messages the
/// number, severity and line as well. FreeTDS's driver does not tell a record's state,
/// procedure or server name.
QList<ServerMessage> diagnosticMessages(SQLSMALLINT handleType, SQLHANDLE handle);

/// The same, from the first handle that has records.
QList<ServerMessage> diagnosticMessages(SQLSMALLINT firstType, SQLHANDLE first,
                                        SQLSMALLINT secondType, SQLHANDLE second);

/// What a failure with these records was: the server's when one of them is an error of
/// the server, the driver's or library's otherwise.
ErrorKind failureKind(const QList<ServerMessage> &messages);

/// The native error number of each diagnostic record of the handle, in the driver's
/// order: the server's message numbers, the FreeTDS library's own (20000 and up), 0 for
/// the driver manager's and the driver's summaries.
QList<int> diagnosticNumbers(SQLSMALLINT handleType, SQLHANDLE handle);

} // namespace db::odbc
