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

/// The login page's user and password fields, as they were put into the string in place
/// of its placeholders. A field that is not empty wins over the string's own keys for it
/// (UID and User ID, PWD and Password, any case, in both dialects), as ADO's open call
/// lets its separate user and password arguments win. Where a key's value is exactly the
/// field's text (bare, in braces or, in the provider's dialect, in quotes), it is read as
/// one value whatever the text holds: a password with ';' or '=' in it, put in by the
/// placeholder, does not split the string.
struct LoginFields
{
    QString user;
    QString password;
};

/// True when the string has a Provider keyword (any value), so it is read as the
/// provider's dialect.
bool namesProvider(const QString &connectionString, const LoginFields &fields = {});

/// The ODBC connection string for a provider-dialect string, with driver (the FreeTDS
/// ODBC driver's library path or registered name) in its Driver keyword. Values keep the
/// text the user typed, braces included; a value the user put in OLE DB quotes because it
/// holds a semicolon is put in braces instead, so it still reads as one value. The user
/// and password keys are left out where fields has that field (withCredentials adds it).
/// Throws DbError for an unknown provider, an unknown keyword, or one the driver cannot
/// honour; the message names the keyword, and never quotes text where the password
/// stands in the string.
QString mapProviderString(const QString &connectionString, const QString &driver,
                          const LoginFields &fields = {});

/// The string as SQLDriverConnect gets it before withCredentials: a provider string
/// mapped, an ODBC string as it stands.
QString toOdbcString(const QString &connectionString, const QString &driver,
                     const LoginFields &fields = {});

/// The login's separate user and password, as ODBC keywords after the string: each one
/// that is not empty replaces every user (UID, User ID) or password (PWD, Password) key
/// of the string, so the fields always win and a stale password in a template does not
/// beat the one typed; an empty field leaves the string's keys as they are. A value that
/// would not read back as one value goes in braces, as FreeTDS's driver reads them: to
/// the first "};", with nothing inside undoubled. Throws DbError, naming the character
/// and never the value, for one that no form of the string carries to the driver.
QString withCredentials(const QString &odbcString, const QString &user, const QString &password);

/// The FreeTDS ODBC driver for mapped strings: the library found when the program was
/// built if it is still there, else the first of the usual library folders that holds
/// it, else the name Debian's tdsodbc package registers ("FreeTDS").
QString freeTdsDriver();

} // namespace db::odbc
