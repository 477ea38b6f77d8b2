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

/// What the FreeTDS ODBC driver asks of the server's encryption for a login.
enum class Encryption {
    DriverDefault, ///< the string says nothing: the driver's own setting ("request")
    Off,           ///< the driver tells the server it cannot encrypt
    Request,       ///< the login packet encrypted, the rest when the server requires it
    Require,       ///< everything encrypted, or no login
};

/// ADO's own wait for a login, which a string may change (Connect Timeout).
inline constexpr int defaultLoginTimeoutSeconds = 15;

/// A login as the FreeTDS ODBC driver gets it: the string for SQLDriverConnect and what
/// goes beside it.
struct DriverLogin
{
    QString text;
    /// For SQL_ATTR_LOGIN_TIMEOUT: ADO's default unless the string names its own (Connect
    /// Timeout, Connection Timeout, LoginTimeout, or FreeTDS's Timeout); 0 waits as long
    /// as the server takes.
    int loginTimeoutSeconds = defaultLoginTimeoutSeconds;
    Encryption encryption = Encryption::DriverDefault;
    /// What in the string decided the encryption, for the user: "Encrypt=yes",
    /// "Encryption=off", or the provider's own default.
    QString encryptionSource;
};

/// The login for a connection string: a provider string mapped; an ODBC string as it
/// stands, except that Microsoft's Encrypt keyword, which the FreeTDS driver would
/// ignore, is added as the driver's own Encryption. Throws DbError, naming the keyword,
/// for what the driver cannot honour (strict encryption, a certificate check) and for a
/// time-out that is no number of seconds.
DriverLogin toDriverLogin(const QString &connectionString, const QString &driver);

/// toDriverLogin's string.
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
