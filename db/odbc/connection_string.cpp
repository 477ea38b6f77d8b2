#include "db/odbc/connection_string.h"

#include "db/db_error.h"

#include <QFileInfo>
#include <QList>
#include <QRegularExpression>
#include <optional>

#ifndef PROBE_TDSODBC_PATH
#define PROBE_TDSODBC_PATH ""
#endif

namespace db::odbc {

namespace {

struct Pair
{
    QString key;   // as typed, trimmed
    QString value; // as typed, trimmed; for OLE DB quotes: the text inside them
    bool quoted = false;
};

QString normalKey(const QString &key)
{
    return key.simplified().toLower();
}

// OLE DB's syntax: key=value pairs split at ';', a value may stand in single or double
// quotes (the quote doubled inside), keys and values are trimmed.
QList<Pair> parseOleDb(const QString &text)
{
    QList<Pair> pairs;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        const qsizetype eq = text.indexOf(QLatin1Char('='), i);
        const qsizetype semi = text.indexOf(QLatin1Char(';'), i);
        if (eq < 0 || (semi >= 0 && semi < eq)) {
            // A part without '=': only blanks are allowed there. Its text is not shown:
            // it may be the rest of a password that held a semicolon.
            const qsizetype end = semi < 0 ? n : semi;
            if (!text.mid(i, end - i).trimmed().isEmpty()) {
                throw DbError(QStringLiteral("The connection string has a part without \"=\" "
                                             "(after \"%1\").")
                                  .arg(pairs.isEmpty() ? QString() : pairs.last().key));
            }
            i = end + 1;
            continue;
        }
        Pair pair;
        pair.key = text.mid(i, eq - i).trimmed();
        qsizetype j = eq + 1;
        while (j < n && text[j].isSpace()) {
            ++j;
        }
        if (j < n && (text[j] == QLatin1Char('"') || text[j] == QLatin1Char('\''))) {
            const QChar quote = text[j];
            pair.quoted = true;
            ++j;
            QString value;
            bool closed = false;
            while (j < n) {
                if (text[j] == quote) {
                    if (j + 1 < n && text[j + 1] == quote) {
                        value += quote;
                        j += 2;
                        continue;
                    }
                    closed = true;
                    ++j;
                    break;
                }
                value += text[j++];
            }
            if (!closed) {
                throw DbError(QStringLiteral("The value of \"%1\" in the connection string has "
                                             "no closing quote.")
                                  .arg(pair.key));
            }
            pair.value = value;
            const qsizetype next = text.indexOf(QLatin1Char(';'), j);
            if (!text.mid(j, (next < 0 ? n : next) - j).trimmed().isEmpty()) {
                throw DbError(QStringLiteral("The value of \"%1\" in the connection string has "
                                             "text after its closing quote.")
                                  .arg(pair.key));
            }
            i = next < 0 ? n : next + 1;
        } else {
            const qsizetype end = semi < 0 ? n : semi;
            pair.value = text.mid(eq + 1, end - eq - 1).trimmed();
            i = end + 1;
        }
        pairs.append(pair);
    }
    return pairs;
}

// The keys of an ODBC string, in the driver manager's syntax: a value in braces runs to
// the brace that closes it, anything else to the next ';'.
QStringList odbcKeys(const QString &text)
{
    QStringList keys;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        const qsizetype eq = text.indexOf(QLatin1Char('='), i);
        const qsizetype semi = text.indexOf(QLatin1Char(';'), i);
        if (eq < 0) {
            break;
        }
        if (semi >= 0 && semi < eq) {
            i = semi + 1;
            continue;
        }
        keys.append(normalKey(text.mid(i, eq - i)));
        qsizetype j = eq + 1;
        if (j < n && text[j] == QLatin1Char('{')) {
            const qsizetype close = text.indexOf(QLatin1Char('}'), j);
            j = close < 0 ? n : close + 1;
        }
        const qsizetype next = text.indexOf(QLatin1Char(';'), j);
        i = next < 0 ? n : next + 1;
    }
    return keys;
}

// An ODBC value that would not read back as one value goes in braces.
QString odbcValue(const QString &value)
{
    const bool plain = !value.contains(QLatin1Char(';')) && !value.startsWith(QLatin1Char('{')) &&
                       value.trimmed() == value;
    if (plain) {
        return value;
    }
    QString inner = value;
    inner.replace(QLatin1Char('}'), QLatin1String("}}"));
    return QLatin1Char('{') + inner + QLatin1Char('}');
}

QString typedValue(const Pair &pair)
{
    return pair.quoted ? odbcValue(pair.value) : pair.value;
}

bool isTrue(const QString &value)
{
    const QString v = value.trimmed().toLower();
    return v == QLatin1String("true") || v == QLatin1String("yes") || v == QLatin1String("1");
}

bool isFalse(const QString &value)
{
    const QString v = value.trimmed().toLower();
    return v == QLatin1String("false") || v == QLatin1String("no") || v == QLatin1String("0");
}

[[noreturn]] void cannotHonour(const QString &what, const QString &why)
{
    throw DbError(QStringLiteral("The connection string asks for %1, which the FreeTDS ODBC "
                                 "driver cannot honour here: %2")
                      .arg(what, why));
}

// Microsoft's drivers check the certificate of an encrypted link unless told to trust it.
// Without a CA file (freetds.conf, which a connection string cannot name) the FreeTDS
// driver encrypts without checking: a string that wants it checked must not get less than
// it asked for without a word.
[[noreturn]] void cannotCheckCertificate(const QString &source)
{
    cannotHonour(QStringLiteral("an encrypted connection with the server's certificate "
                                "checked (%1 without TrustServerCertificate=yes)")
                     .arg(source),
                 QStringLiteral("it checks certificates only against a CA file of "
                                "freetds.conf. Add TrustServerCertificate=yes to "
                                "encrypt without the check, or Encrypt=no."));
}

// Strict is TDS 8: TLS before the first TDS packet, which FreeTDS 1.3 does not speak. Its
// "require" would be less (the PRELOGIN in clear, no certificate check), so it is refused
// rather than mapped.
[[noreturn]] void cannotBeStrict(const QString &source)
{
    cannotHonour(QStringLiteral("\"%1\"").arg(source),
                 QStringLiteral("it has no strict (TDS 8) encryption, only TDS 7.4's, which "
                                "begins in clear."));
}

// Microsoft's Encrypt values, in either dialect: Require for yes, Request for no (the
// driver still encrypts when the server requires it, as Microsoft's do), throws for strict
// and for what is none of them.
Encryption encryptValue(const QString &key, const QString &value)
{
    const QString v = value.trimmed().toLower();
    if (isTrue(v) || v == QLatin1String("mandatory")) {
        return Encryption::Require;
    }
    if (isFalse(v) || v == QLatin1String("optional")) {
        return Encryption::Request;
    }
    if (v == QLatin1String("strict")) {
        cannotBeStrict(key + QLatin1Char('=') + value.trimmed());
    }
    throw DbError(QStringLiteral("The value of \"%1\" in the connection string is none of "
                                 "yes, no, true, false, mandatory, optional, strict.")
                      .arg(key));
}

bool trustValue(const QString &key, const QString &value)
{
    if (isTrue(value)) {
        return true;
    }
    if (!isFalse(value)) {
        throw DbError(QStringLiteral("The value of \"%1\" in the connection string is none of "
                                     "yes, no, true, false.")
                          .arg(key));
    }
    return false;
}

int secondsValue(const QString &key, const QString &value)
{
    bool ok = false;
    const int seconds = value.trimmed().toInt(&ok);
    if (!ok || seconds < 0) {
        throw DbError(QStringLiteral("The value of \"%1\" in the connection string is no "
                                     "number of seconds.")
                          .arg(key));
    }
    return seconds;
}

bool isLoginTimeoutKey(const QString &key)
{
    return key == QLatin1String("connect timeout") || key == QLatin1String("connection timeout") ||
           key == QLatin1String("logintimeout") || key == QLatin1String("login timeout");
}

QString encryptionWord(Encryption encryption)
{
    switch (encryption) {
    case Encryption::Off:
        return QStringLiteral("off");
    case Encryption::Request:
        return QStringLiteral("request");
    case Encryption::Require:
        return QStringLiteral("require");
    case Encryption::DriverDefault:
        break;
    }
    return {};
}

enum class Provider { Version18OrOlder, Version19 };

Provider providerOf(const QString &value)
{
    static const QRegularExpression known(
        QStringLiteral("^(MSOLEDBSQL|MSOLEDBSQL19|SQLOLEDB|SQLNCLI\\d*)(\\.\\d+)?$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = known.match(value.trimmed());
    if (!m.hasMatch()) {
        throw DbError(QStringLiteral("The provider \"%1\" is not supported: a connection string "
                                     "with a provider must name one of SQL Server's "
                                     "(MSOLEDBSQL, MSOLEDBSQL19, SQLOLEDB, SQLNCLI).")
                          .arg(value.trimmed()));
    }
    return m.captured(1).compare(QLatin1String("MSOLEDBSQL19"), Qt::CaseInsensitive) == 0
               ? Provider::Version19
               : Provider::Version18OrOlder;
}

// "host", "host,port", "host\instance", with the provider's optional "tcp:" in front.
void mapDataSource(const Pair &pair, QStringList &out)
{
    QString source = pair.value.trimmed();
    static const QRegularExpression protocol(QStringLiteral("^([A-Za-z]+):"));
    const QRegularExpressionMatch m = protocol.match(source);
    if (m.hasMatch()) {
        if (m.captured(1).compare(QLatin1String("tcp"), Qt::CaseInsensitive) != 0) {
            cannotHonour(QStringLiteral("the network protocol \"%1:\" in \"%2\"")
                             .arg(m.captured(1), pair.key),
                         QStringLiteral("it speaks TCP only."));
        }
        source = source.mid(m.capturedLength());
    }
    QString port;
    const qsizetype comma = source.lastIndexOf(QLatin1Char(','));
    if (comma >= 0) {
        port = source.mid(comma + 1).trimmed();
        source = source.left(comma).trimmed();
    }
    // The provider's names for this machine; the FreeTDS driver resolves host names only.
    const QString lower = source.toLower();
    if (lower == QLatin1String("(local)") || lower == QLatin1String(".")) {
        source = QStringLiteral("localhost");
    } else if (lower.startsWith(QLatin1String("(local)\\")) ||
               lower.startsWith(QLatin1String(".\\"))) {
        source = QStringLiteral("localhost") + source.mid(source.indexOf(QLatin1Char('\\')));
    }
    out.append(QStringLiteral("Server=") + odbcValue(source));
    if (!port.isEmpty()) {
        out.append(QStringLiteral("Port=") + odbcValue(port));
    }
}

} // namespace

bool namesProvider(const QString &connectionString)
{
    // Leniently, by ODBC's rules: a provider string with a fault in its own syntax is
    // still the provider's, and the mapping names the fault; a braced ODBC value that
    // happens to hold "Provider=" is no keyword.
    return odbcKeys(connectionString).contains(QLatin1String("provider"));
}

namespace {

DriverLogin mapProvider(const QString &connectionString, const QString &driver)
{
    DriverLogin login;
    const QList<Pair> pairs = parseOleDb(connectionString);
    Provider provider = Provider::Version18OrOlder;
    bool providerSeen = false;
    for (const Pair &pair : pairs) {
        if (normalKey(pair.key) == QLatin1String("provider")) {
            provider = providerOf(pair.value);
            providerSeen = true;
        }
    }
    if (!providerSeen) {
        throw DbError(QStringLiteral("The connection string names no provider."));
    }

    // Version 19 of the provider encrypts unless told otherwise, the older ones only when
    // told; each checks the certificate of an encrypted link unless told to trust it.
    const bool v19 = provider == Provider::Version19;
    Encryption encryptAs = v19 ? Encryption::Require : Encryption::DriverDefault;
    bool checkCertificate = true;
    QString encryptSource =
        v19 ? QStringLiteral("MSOLEDBSQL19's default, mandatory encryption") : QString();

    QStringList out{QStringLiteral("Driver=") + odbcValue(driver)};
    for (const Pair &pair : pairs) {
        const QString key = normalKey(pair.key);
        if (key == QLatin1String("provider") || key == QLatin1String("persist security info")) {
            // The provider is this mapping; whether a password may be read back from the
            // open connection matters to nobody here.
            continue;
        }
        if (key == QLatin1String("data source") || key == QLatin1String("server") ||
            key == QLatin1String("address") || key == QLatin1String("addr") ||
            key == QLatin1String("network address")) {
            mapDataSource(pair, out);
        } else if (key == QLatin1String("initial catalog") || key == QLatin1String("database")) {
            out.append(QStringLiteral("Database=") + typedValue(pair));
        } else if (key == QLatin1String("user id") || key == QLatin1String("uid")) {
            out.append(QStringLiteral("UID=") + typedValue(pair));
        } else if (key == QLatin1String("password") || key == QLatin1String("pwd")) {
            out.append(QStringLiteral("PWD=") + typedValue(pair));
        } else if (key == QLatin1String("application name") || key == QLatin1String("app")) {
            out.append(QStringLiteral("APP=") + typedValue(pair));
        } else if (key == QLatin1String("workstation id") || key == QLatin1String("wsid")) {
            out.append(QStringLiteral("WSID=") + typedValue(pair));
        } else if (isLoginTimeoutKey(key) || key == QLatin1String("timeout")) {
            // ADO's wait for the login only. The FreeTDS driver's Timeout keyword would
            // also end every statement that runs longer.
            login.loginTimeoutSeconds = secondsValue(pair.key, pair.value);
        } else if (key == QLatin1String("encrypt") ||
                   key == QLatin1String("use encryption for data")) {
            encryptAs = encryptValue(pair.key, pair.value);
            encryptSource = pair.key + QLatin1Char('=') + pair.value.trimmed();
        } else if (key == QLatin1String("trustservercertificate") ||
                   key == QLatin1String("trust server certificate")) {
            checkCertificate = !trustValue(pair.key, pair.value);
        } else if (key == QLatin1String("integrated security") ||
                   key == QLatin1String("trusted_connection")) {
            if (!isFalse(pair.value)) {
                cannotHonour(QStringLiteral("\"%1=%2\"").arg(pair.key, pair.value.trimmed()),
                             QStringLiteral("it logs in with a SQL Server user and password "
                                            "only."));
            }
        } else {
            cannotHonour(QStringLiteral("the keyword \"%1\"").arg(pair.key),
                         QStringLiteral("the provider's keywords it knows are Data Source, "
                                        "Initial Catalog, User ID, Password, Encrypt, "
                                        "TrustServerCertificate, Application Name and "
                                        "Connect Timeout."));
        }
    }
    if (encryptAs != Encryption::DriverDefault) {
        if (encryptAs == Encryption::Require && checkCertificate) {
            cannotCheckCertificate(encryptSource);
        }
        out.append(QStringLiteral("Encryption=") + encryptionWord(encryptAs));
    }
    login.text = out.join(QLatin1Char(';')) + QLatin1Char(';');
    login.encryption = encryptAs;
    login.encryptionSource = encryptSource;
    return login;
}

// An ODBC string's keys and values, by the driver manager's rules: a value in braces
// runs to the brace that closes it ("}}" inside stands for one), anything else to the
// next ';'. Keys lower-case, values without their braces.
QList<Pair> odbcPairs(const QString &text)
{
    QList<Pair> pairs;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        const qsizetype eq = text.indexOf(QLatin1Char('='), i);
        const qsizetype semi = text.indexOf(QLatin1Char(';'), i);
        if (eq < 0) {
            break;
        }
        if (semi >= 0 && semi < eq) {
            i = semi + 1;
            continue;
        }
        Pair pair;
        pair.key = text.mid(i, eq - i).trimmed();
        qsizetype j = eq + 1;
        if (j < n && text[j] == QLatin1Char('{')) {
            pair.quoted = true;
            for (++j; j < n; ++j) {
                if (text[j] == QLatin1Char('}')) {
                    if (j + 1 < n && text[j + 1] == QLatin1Char('}')) {
                        pair.value += QLatin1Char('}');
                        ++j;
                        continue;
                    }
                    ++j;
                    break;
                }
                pair.value += text[j];
            }
            const qsizetype next = text.indexOf(QLatin1Char(';'), j);
            i = next < 0 ? n : next + 1;
        } else {
            const qsizetype end = semi < 0 ? n : semi;
            pair.value = text.mid(j, end - j).trimmed();
            i = end + 1;
        }
        pairs.append(pair);
    }
    return pairs;
}

// An ODBC string as it stands, with the FreeTDS driver's Encryption added where the string
// asks in Microsoft's words only, and the login's wait read from it.
DriverLogin readOdbcString(const QString &connectionString)
{
    DriverLogin login;
    login.text = connectionString;
    std::optional<int> ownLoginTimeout;
    std::optional<int> driverTimeout;
    std::optional<Encryption> asked;
    QString askedSource;
    bool trusted = false;
    std::optional<Pair> ownEncryption;
    for (const Pair &pair : odbcPairs(connectionString)) {
        const QString key = normalKey(pair.key);
        if (key == QLatin1String("encrypt")) {
            asked = encryptValue(pair.key, pair.value);
            askedSource = pair.key + QLatin1Char('=') + pair.value.trimmed();
        } else if (key == QLatin1String("trustservercertificate")) {
            trusted = trustValue(pair.key, pair.value);
        } else if (key == QLatin1String("encryption")) {
            ownEncryption = pair;
        } else if (isLoginTimeoutKey(key)) {
            ownLoginTimeout = secondsValue(pair.key, pair.value);
        } else if (key == QLatin1String("timeout")) {
            // The FreeTDS driver's own: its wait for every reply, the login's too unless
            // a login time-out is set, which would then win.
            driverTimeout = secondsValue(pair.key, pair.value);
        }
    }
    login.loginTimeoutSeconds =
        ownLoginTimeout.value_or(driverTimeout.value_or(defaultLoginTimeoutSeconds));

    if (asked == Encryption::Require && !trusted) {
        cannotCheckCertificate(askedSource);
    }
    if (ownEncryption) {
        // The driver's own keyword is what it follows. The FreeTDS driver reads a value it
        // does not know as "require".
        const QString v = ownEncryption->value.trimmed().toLower();
        login.encryption = v == QLatin1String("off")       ? Encryption::Off
                           : v == QLatin1String("request") ? Encryption::Request
                                                           : Encryption::Require;
        login.encryptionSource = ownEncryption->key + QLatin1Char('=') + ownEncryption->value;
        if (asked == Encryption::Require && login.encryption != Encryption::Require) {
            throw DbError(QStringLiteral("The connection string asks for encryption (%1), and "
                                         "its \"%2\", which the FreeTDS ODBC driver follows, "
                                         "does not require it. Remove one of them.")
                              .arg(askedSource, login.encryptionSource));
        }
        return login;
    }
    if (asked) {
        login.encryption = *asked;
        login.encryptionSource = askedSource;
        if (!login.text.isEmpty() && !login.text.trimmed().endsWith(QLatin1Char(';'))) {
            login.text += QLatin1Char(';');
        }
        login.text += QStringLiteral("Encryption=") + encryptionWord(*asked) + QLatin1Char(';');
    }
    return login;
}

} // namespace

QString mapProviderString(const QString &connectionString, const QString &driver)
{
    return mapProvider(connectionString, driver).text;
}

DriverLogin toDriverLogin(const QString &connectionString, const QString &driver)
{
    return namesProvider(connectionString) ? mapProvider(connectionString, driver)
                                           : readOdbcString(connectionString);
}

QString toOdbcString(const QString &connectionString, const QString &driver)
{
    return toDriverLogin(connectionString, driver).text;
}

QString withCredentials(const QString &odbcString, const QString &user, const QString &password)
{
    const QStringList keys = odbcKeys(odbcString);
    QString result = odbcString;
    const auto add = [&result](const char *key, const QString &value) {
        if (!result.isEmpty() && !result.trimmed().endsWith(QLatin1Char(';'))) {
            result += QLatin1Char(';');
        }
        result += QLatin1String(key) + QLatin1Char('=') + odbcValue(value) + QLatin1Char(';');
    };
    if (!user.isEmpty() && !keys.contains(QLatin1String("uid"))) {
        add("UID", user);
    }
    if (!password.isEmpty() && !keys.contains(QLatin1String("pwd"))) {
        add("PWD", password);
    }
    return result;
}

QString freeTdsDriver()
{
    const QString built = QString::fromUtf8(PROBE_TDSODBC_PATH);
    if (!built.isEmpty() && QFileInfo::exists(built)) {
        return built;
    }
    for (const char *dir : {"/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc",
                            "/usr/lib64", "/usr/lib", "/usr/local/lib"}) {
        const QString path = QString::fromLatin1(dir) + QStringLiteral("/libtdsodbc.so");
        if (QFileInfo::exists(path)) {
            return path;
        }
    }
    return QStringLiteral("FreeTDS");
}

} // namespace db::odbc
