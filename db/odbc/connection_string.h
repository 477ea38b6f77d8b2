#pragma once

#include <QString>

/// The two dialects a connection-string login accepts, and what reaches SQLDriverConnect.
///
/// A string without "Provider=" is ODBC's own and goes to the driver manager as it
/// stands. A string that names one of SQL Server's OLE DB providers is rewritten into the
/// FreeTDS ODBC driver's keywords, the way that provider would have read it; what the
/// FreeTDS driver cannot do is refused with a message that names it, before anything is
/// sent.
namespace db::odbc {

/// True when the string has a Provider keyword (any value), so it is read as the
/// provider's dialect.
bool namesProvider(const QString &connectionString);

/// The ODBC connection string for a provider-dialect string, with driver (the FreeTDS
/// ODBC driver's library path or registered name) in its Driver keyword. Values keep the
/// text the user typed, braces included; a value the user put in OLE DB quotes because it
/// holds a semicolon is put in ODBC braces instead, so it still reads as one value.
/// Throws DbError for an unknown provider, an unknown keyword, or one the driver cannot
/// honour; the message names the keyword and never shows a password.
QString mapProviderString(const QString &connectionString, const QString &driver);

/// The string as SQLDriverConnect gets it: a provider string mapped, an ODBC string as
/// it stands.
QString toOdbcString(const QString &connectionString, const QString &driver);

/// The login's separate user and password, as ODBC keywords after the string: each only
/// when it is not empty and the string names no user (UID) or password (PWD) of its own,
/// so the string the user wrote always wins and nothing is added that the user did not
/// type somewhere. A value that ODBC would split is put in braces.
QString withCredentials(const QString &odbcString, const QString &user, const QString &password);

/// The FreeTDS ODBC driver for mapped strings: the library found when the program was
/// built if it is still there, else the first of the usual library folders that holds
/// it, else the name Debian's tdsodbc package registers ("FreeTDS").
QString freeTdsDriver();

} // namespace db::odbc
