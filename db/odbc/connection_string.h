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
/// A user or password field's text in the string (for $USR$, $PWD$) is read as one value
/// whatever it holds, and a message never quotes it.
DriverLogin toDriverLogin(const QString &connectionString, const QString &driver,
                          const LoginFields &fields = {});

/// toDriverLogin's string, as SQLDriverConnect gets it before withCredentials.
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
