#pragma once

#include <QList>
#include <QString>
#include <sql.h>

namespace db::odbc {

/// Every diagnostic record of the handle, each record's message text word for word, in
/// the driver's order, joined by CR LF. Where the driver left no record, the text says
/// which call failed and with which return code, since nothing else can.
QString diagnosticsText(SQLSMALLINT handleType, SQLHANDLE handle, SQLRETURN rc, const char *call);

/// The same, trying each handle in turn and taking the first that has records.
QString diagnosticsText(SQLSMALLINT firstType, SQLHANDLE first, SQLSMALLINT secondType,
                        SQLHANDLE second, SQLRETURN rc, const char *call);

/// The native error number of each diagnostic record of the handle, in the driver's
/// order: the server's message numbers, the FreeTDS library's own (20000 and up), 0 for
/// the driver manager's and the driver's summaries.
QList<int> diagnosticNumbers(SQLSMALLINT handleType, SQLHANDLE handle);

} // namespace db::odbc
