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
    bool fromField = false; // exactly the text of the user or password field
    // Where the key and the value (with its quotes) stand in the string.
    qsizetype keyAt = 0;
    qsizetype keyEnd = 0;
    qsizetype valueAt = 0;
    qsizetype valueEnd = 0;
};

QString normalKey(const QString &key)
{
    return key.simplified().toLower();
}

bool isUserKey(const QString &normal)
{
    return normal == QLatin1String("uid") || normal == QLatin1String("user id");
}

bool isPasswordKey(const QString &normal)
{
    return normal == QLatin1String("pwd") || normal == QLatin1String("password");
}

// The field whose text the value of this key may be.
QString fieldFor(const QString &normal, const LoginFields &fields)
{
    if (isUserKey(normal)) {
        return fields.user;
    }
    if (isPasswordKey(normal)) {
        return fields.password;
    }
    return {};
}

// The length of the field's text at `at` when it is the whole value there: bare, in
// braces or (OLE DB) in quotes, with only blanks before the next ';' or the end. 0 when
// it is not. A placeholder is replaced without any quoting, so a password holding ';'
// or '=' reads as several keys by the syntax alone; the field's text tells where it ends.
qsizetype fieldValueLength(const QString &text, qsizetype at, const QString &field,
                           bool oleDbQuotes)
{
    if (field.isEmpty()) {
        return 0;
    }
    const QStringView rest = QStringView(text).mid(at);
    struct Delimiters
    {
        QLatin1StringView open, close;
        bool oleDbOnly;
    };
    static constexpr Delimiters forms[] = {{QLatin1StringView(""), QLatin1StringView(""), false},
                                           {QLatin1StringView("{"), QLatin1StringView("}"), false},
                                           {QLatin1StringView("\""), QLatin1StringView("\""), true},
                                           {QLatin1StringView("'"), QLatin1StringView("'"), true}};
    for (const Delimiters &delimiters : forms) {
        if (delimiters.oleDbOnly && !oleDbQuotes) {
            continue;
        }
        const QString form = delimiters.open + field + delimiters.close;
        if (!rest.startsWith(form)) {
            continue;
        }
        qsizetype k = form.size();
        while (k < rest.size() && rest[k].isSpace()) {
            ++k;
        }
        if (k == rest.size() || rest[k] == QLatin1Char(';')) {
            return form.size();
        }
    }
    return 0;
}

// Where the password's text stands in the string: every place it occurs, which covers
// the places its placeholder put it in.
class PasswordPlaces
{
public:
    PasswordPlaces(const QString &text, const QString &password) : password_(password)
    {
        if (password.isEmpty()) {
            return;
        }
        for (qsizetype at = text.indexOf(password); at >= 0;
             at = text.indexOf(password, at + password.size())) {
            places_.append({at, at + password.size()});
        }
    }

    bool touches(qsizetype at, qsizetype end) const
    {
        for (const auto &[from, to] : places_) {
            if (at < to && from < end) {
                return true;
            }
        }
        return false;
    }

    /// Says that the password breaks the string, naming the first character of it that
    /// the string's syntax reads, never the password.
    [[noreturn]] void breaks() const
    {
        for (const QChar c : {u';', u'=', u'{', u'}', u'"', u'\''}) {
            if (password_.contains(c)) {
                throw DbError(ErrorKind::Tool,
                              QStringLiteral("The password holds \"%1\", which splits the "
                                             "connection string where the password is put "
                                             "in: the string carries such a password only as "
                                             "the whole value of PWD or Password.")
                                  .arg(c));
            }
        }
        throw DbError(ErrorKind::Tool,
                      QStringLiteral("The connection string cannot be read where the password "
                                     "is put in: the string carries the password only as the "
                                     "whole value of PWD or Password."));
    }

    /// What of the password's text stands between at and end.
    QString within(const QString &text, qsizetype at, qsizetype end) const
    {
        QString inside;
        for (const auto &[from, to] : places_) {
            const qsizetype a = qMax(at, from);
            const qsizetype b = qMin(end, to);
            if (a < b) {
                inside += text.mid(a, b - a) + QLatin1Char('\n');
            }
        }
        return inside;
    }

    /// The text between at and end in quotes, for a message; where the password stands
    /// there the message says that instead, and shows nothing of it.
    QString quote(const QString &text, qsizetype at, qsizetype end) const
    {
        if (touches(at, end)) {
            breaks();
        }
        return QLatin1Char('"') + text.mid(at, end - at).trimmed() + QLatin1Char('"');
    }

private:
    QString password_;
    QList<std::pair<qsizetype, qsizetype>> places_;
};

// OLE DB's syntax: key=value pairs split at ';', a value may stand in single or double
// quotes (the quote doubled inside), keys and values are trimmed. A user or password
// value that is exactly its field's text is read as that text.
QList<Pair> parseOleDb(const QString &text, const LoginFields &fields,
                       const PasswordPlaces &password)
{
    QList<Pair> pairs;
    qsizetype i = 0;
    const qsizetype n = text.size();
    const auto lastKey = [&] {
        return pairs.isEmpty() ? QStringLiteral("\"\"")
                               : password.quote(text, pairs.last().keyAt, pairs.last().keyEnd);
    };
    while (i < n) {
        const qsizetype eq = text.indexOf(QLatin1Char('='), i);
        const qsizetype semi = text.indexOf(QLatin1Char(';'), i);
        if (eq < 0 || (semi >= 0 && semi < eq)) {
            // A part without '=': only blanks are allowed there. Its text is not shown:
            // it may be the rest of a password that held a semicolon.
            const qsizetype end = semi < 0 ? n : semi;
            if (!text.mid(i, end - i).trimmed().isEmpty()) {
                if (password.touches(i, end)) {
                    password.breaks();
                }
                throw DbError(ErrorKind::Tool,
                              QStringLiteral("The connection string has a part without \"=\" "
                                             "(after %1).")
                                  .arg(lastKey()));
            }
            i = end + 1;
            continue;
        }
        Pair pair;
        pair.keyAt = i;
        while (pair.keyAt < eq && text[pair.keyAt].isSpace()) {
            ++pair.keyAt;
        }
        pair.keyEnd = eq;
        while (pair.keyEnd > pair.keyAt && text[pair.keyEnd - 1].isSpace()) {
            --pair.keyEnd;
        }
        pair.key = text.mid(pair.keyAt, pair.keyEnd - pair.keyAt);
        qsizetype j = eq + 1;
        while (j < n && text[j].isSpace()) {
            ++j;
        }
        pair.valueAt = j;
        const QString field = fieldFor(normalKey(pair.key), fields);
        if (const qsizetype length = fieldValueLength(text, j, field, true)) {
            pair.value = field;
            pair.fromField = true;
            pair.valueEnd = j + length;
            const qsizetype next = text.indexOf(QLatin1Char(';'), pair.valueEnd);
            i = next < 0 ? n : next + 1;
        } else if (j < n && (text[j] == QLatin1Char('"') || text[j] == QLatin1Char('\''))) {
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
                throw DbError(ErrorKind::Tool,
                              QStringLiteral("The value of %1 in the connection string has "
                                             "no closing quote.")
                                  .arg(password.quote(text, pair.keyAt, pair.keyEnd)));
            }
            pair.value = value;
            pair.valueEnd = j;
            const qsizetype next = text.indexOf(QLatin1Char(';'), j);
            if (!text.mid(j, (next < 0 ? n : next) - j).trimmed().isEmpty()) {
                throw DbError(ErrorKind::Tool,
                              QStringLiteral("The value of %1 in the connection string has "
                                             "text after its closing quote.")
                                  .arg(password.quote(text, pair.keyAt, pair.keyEnd)));
            }
            i = next < 0 ? n : next + 1;
        } else {
            const qsizetype end = semi < 0 ? n : semi;
            pair.value = text.mid(eq + 1, end - eq - 1).trimmed();
            pair.valueEnd = end;
            while (pair.valueEnd > pair.valueAt && text[pair.valueEnd - 1].isSpace()) {
                --pair.valueEnd;
            }
            i = end + 1;
        }
        pairs.append(pair);
    }
    return pairs;
}

// The keys of an ODBC string, in the driver manager's syntax: a value in braces runs to
// the brace that closes it, anything else to the next ';'. A user or password value that
// is exactly its field's text is read as that text.
QStringList odbcKeys(const QString &text, const LoginFields &fields = {})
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
        if (const qsizetype length =
                fieldValueLength(text, j, fieldFor(keys.last(), fields), false)) {
            j += length;
        } else if (j < n && text[j] == QLatin1Char('{')) {
            const qsizetype close = text.indexOf(QLatin1Char('}'), j);
            j = close < 0 ? n : close + 1;
        }
        const qsizetype next = text.indexOf(QLatin1Char(';'), j);
        i = next < 0 ? n : next + 1;
    }
    return keys;
}

// One key=value part of an ODBC string as FreeTDS's driver reads it (src/odbc/
// connectparams.c, odbc_parse_connect_string): a value in braces runs to the first "};"
// and keeps whatever it holds, doubled braces included; anything else to the next ';'.
struct OdbcPart
{
    QString key;        // normal form
    QString name;       // as typed, trimmed
    QString value;      // as the driver reads it: trimmed, without the braces around it
    qsizetype at = 0;   // where the part starts
    qsizetype next = 0; // where the next part starts (after the ';' that ends this one)
};

QList<OdbcPart> freeTdsParts(const QString &text, const LoginFields &fields)
{
    QList<OdbcPart> parts;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        while (i < n && text[i] == QLatin1Char(';')) {
            ++i;
        }
        const qsizetype eq = text.indexOf(QLatin1Char('='), i);
        if (eq < 0) {
            break;
        }
        OdbcPart part;
        part.at = i;
        part.key = normalKey(text.mid(i, eq - i));
        qsizetype end = n;
        const qsizetype j = eq + 1;
        if (const qsizetype length = fieldValueLength(text, j, fieldFor(part.key, fields), false)) {
            const qsizetype semi = text.indexOf(QLatin1Char(';'), j + length);
            end = semi < 0 ? n : semi;
        } else if (j < n && text[j] == QLatin1Char('{')) {
            const qsizetype close = text.indexOf(QLatin1String("};"), j + 1);
            end = close < 0 ? n : close + 1;
        } else {
            const qsizetype semi = text.indexOf(QLatin1Char(';'), j);
            end = semi < 0 ? n : semi;
        }
        part.next = end < n ? end + 1 : n;
        part.name = text.mid(i, eq - i).trimmed();
        part.value = text.mid(j, end - j).trimmed();
        if (part.value.size() >= 2 && part.value.startsWith(QLatin1Char('{')) &&
            part.value.endsWith(QLatin1Char('}'))) {
            part.value = part.value.mid(1, part.value.size() - 2);
        }
        parts.append(part);
        i = part.next;
    }
    return parts;
}

// The keys unixODBC's driver manager reads for itself (DriverManager/SQLDriverConnect.c,
// __get_attr): its braces end at the first '}' that is not doubled, and whatever follows
// up to the next '=' is read as a key of its own.
QStringList driverManagerKeys(const QString &text)
{
    QStringList keys;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (true) {
        while (i < n && (text[i].isSpace() || text[i] == QLatin1Char(';'))) {
            ++i;
        }
        const qsizetype eq = text.indexOf(QLatin1Char('='), i);
        if (i >= n || eq < 0) {
            break;
        }
        const QString key = text.mid(i, eq - i).toLower();
        static const QStringList own{QStringLiteral("dsn"),       QStringLiteral("driver"),
                                     QStringLiteral("filedsn"),   QStringLiteral("savefile"),
                                     QStringLiteral("dmenvattr"), QStringLiteral("dmconnattr"),
                                     QStringLiteral("dmstmtattr")};
        if (own.contains(key)) {
            keys.append(key);
        }
        i = eq + 1;
        if (i < n && text[i] == QLatin1Char('{')) {
            ++i;
            while (i < n && (text[i] != QLatin1Char('}') ||
                             (i + 1 < n && text[i + 1] == QLatin1Char('}')))) {
                i += text[i] == QLatin1Char('}') ? 2 : 1;
            }
            if (i < n) {
                ++i;
            }
        } else {
            while (i < n && text[i] != QLatin1Char(';')) {
                ++i;
            }
        }
    }
    return keys;
}

// An ODBC value as key=value; for the FreeTDS driver: in braces where it would not read
// back as one value bare. whose names the value in a refusal, which never shows it.
QString odbcValue(const QString &value, const QString &whose)
{
    const bool plain = !value.contains(QLatin1Char(';')) && !value.startsWith(QLatin1Char('{')) &&
                       value.trimmed() == value;
    if (plain) {
        return value;
    }
    // FreeTDS 1.3 (Debian 12's) undoubles nothing in braces and ends them at the first
    // "};": that pair is the one text no connection string carries to it. (1.4 reads
    // "}}" as one '}' and refuses a lone one, so this form is 1.3's.)
    if (value.contains(QLatin1String("};"))) {
        throw DbError(ErrorKind::Tool,
                      QStringLiteral("%1 holds \"}\" followed by \";\", which no connection "
                                     "string can carry to the FreeTDS ODBC driver.")
                          .arg(whose));
    }
    const QString braced = QLatin1Char('{') + value + QLatin1Char('}');
    // The driver manager reads the string first to find the driver: a '}' that ends the
    // value for it must not leave text it takes for a driver or data source of its own.
    if (!driverManagerKeys(QStringLiteral("x=") + braced + QLatin1Char(';')).isEmpty()) {
        throw DbError(ErrorKind::Tool,
                      QStringLiteral("%1 holds \"}\" followed by text that the ODBC driver "
                                     "manager would read as a keyword of its own, so no "
                                     "connection string can carry it.")
                          .arg(whose));
    }
    return braced;
}

// A refusal that would show a piece of the password, where the password's text made up a
// key or value it names, says that the password breaks the string instead.
void keepPasswordOut(const QString &message, const QList<Pair> &pairs, const QString &text,
                     const PasswordPlaces &password)
{
    for (const Pair &pair : pairs) {
        QString inside = password.within(text, pair.keyAt, pair.keyEnd);
        if (!pair.fromField) {
            inside += password.within(text, pair.valueAt, pair.valueEnd);
        }
        for (qsizetype k = 0; k + 2 <= inside.size(); ++k) {
            const QStringView piece = QStringView(inside).mid(k, 2);
            if (!piece.contains(QLatin1Char('\n')) && message.contains(piece)) {
                password.breaks();
            }
        }
    }
}

// How a refusal names a value: a password or user name by what it is, anything else by
// its key.
QString whoseValue(const Pair &pair, const PasswordPlaces &password, const QString &text)
{
    const QString key = normalKey(pair.key);
    if (isPasswordKey(key)) {
        return QStringLiteral("The password");
    }
    if (isUserKey(key)) {
        return QStringLiteral("The user name");
    }
    return QStringLiteral("The value of ") + password.quote(text, pair.keyAt, pair.keyEnd);
}

QString typedValue(const Pair &pair, const PasswordPlaces &password, const QString &text)
{
    return pair.quoted ? odbcValue(pair.value, whoseValue(pair, password, text)) : pair.value;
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
    throw DbError(ErrorKind::Tool,
                  QStringLiteral("The connection string asks for %1, which the FreeTDS ODBC "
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
    throw DbError(ErrorKind::Tool,
                  QStringLiteral("The value of \"%1\" in the connection string is none of "
                                 "yes, no, true, false, mandatory, optional, strict.")
                      .arg(key));
}

bool trustValue(const QString &key, const QString &value)
{
    if (isTrue(value)) {
        return true;
    }
    if (!isFalse(value)) {
        throw DbError(ErrorKind::Tool,
                      QStringLiteral("The value of \"%1\" in the connection string is none of "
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
        throw DbError(ErrorKind::Tool,
                      QStringLiteral("The value of \"%1\" in the connection string is no "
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
        throw DbError(ErrorKind::Tool,
                      QStringLiteral("The provider \"%1\" is not supported: a connection string "
                                     "with a provider must name one of SQL Server's "
                                     "(MSOLEDBSQL, MSOLEDBSQL19, SQLOLEDB, SQLNCLI).")
                          .arg(value.trimmed()));
    }
    return m.captured(1).compare(QLatin1String("MSOLEDBSQL19"), Qt::CaseInsensitive) == 0
               ? Provider::Version19
               : Provider::Version18OrOlder;
}

// "host", "host,port", "host\instance", with the provider's optional "tcp:" in front.
void mapDataSource(const Pair &pair, QStringList &out, const QString &whose)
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
    out.append(QStringLiteral("Server=") + odbcValue(source, whose));
    if (!port.isEmpty()) {
        out.append(QStringLiteral("Port=") + odbcValue(port, whose));
    }
}

} // namespace

bool namesProvider(const QString &connectionString, const LoginFields &fields)
{
    // Leniently, by ODBC's rules: a provider string with a fault in its own syntax is
    // still the provider's, and the mapping names the fault; a braced ODBC value that
    // happens to hold "Provider=" is no keyword.
    return odbcKeys(connectionString, fields).contains(QLatin1String("provider"));
}

namespace {

DriverLogin mapPairs(const QList<Pair> &pairs, const QString &driver, const LoginFields &fields,
                     const PasswordPlaces &password, const QString &connectionString)
{
    DriverLogin login;
    Provider provider = Provider::Version18OrOlder;
    bool providerSeen = false;
    for (const Pair &pair : pairs) {
        if (normalKey(pair.key) == QLatin1String("provider")) {
            provider = providerOf(pair.value);
            providerSeen = true;
        }
    }
    if (!providerSeen) {
        throw DbError(ErrorKind::Tool, QStringLiteral("The connection string names no provider."));
    }

    // Version 19 of the provider encrypts unless told otherwise, the older ones only when
    // told; each checks the certificate of an encrypted link unless told to trust it.
    const bool v19 = provider == Provider::Version19;
    Encryption encryptAs = v19 ? Encryption::Require : Encryption::DriverDefault;
    bool checkCertificate = true;
    QString encryptSource =
        v19 ? QStringLiteral("MSOLEDBSQL19's default, mandatory encryption") : QString();

    QStringList out{QStringLiteral("Driver=") + odbcValue(driver, QStringLiteral("The driver"))};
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
            mapDataSource(pair, out, whoseValue(pair, password, connectionString));
        } else if (key == QLatin1String("initial catalog") || key == QLatin1String("database")) {
            out.append(QStringLiteral("Database=") + typedValue(pair, password, connectionString));
        } else if (key == QLatin1String("user id") || key == QLatin1String("uid")) {
            if (fields.user.isEmpty()) {
                out.append(QStringLiteral("UID=") + typedValue(pair, password, connectionString));
            }
        } else if (key == QLatin1String("password") || key == QLatin1String("pwd")) {
            if (fields.password.isEmpty()) {
                out.append(QStringLiteral("PWD=") + typedValue(pair, password, connectionString));
            }
        } else if (key == QLatin1String("application name") || key == QLatin1String("app")) {
            out.append(QStringLiteral("APP=") + typedValue(pair, password, connectionString));
        } else if (key == QLatin1String("workstation id") || key == QLatin1String("wsid")) {
            out.append(QStringLiteral("WSID=") + typedValue(pair, password, connectionString));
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

// An ODBC string as it stands, with the FreeTDS driver's Encryption added where the string
// asks in Microsoft's words only, and the login's wait read from it.
DriverLogin readOdbcString(const QString &connectionString, const LoginFields &fields)
{
    DriverLogin login;
    login.text = connectionString;
    std::optional<int> ownLoginTimeout;
    std::optional<int> driverTimeout;
    std::optional<Encryption> asked;
    QString askedSource;
    bool trusted = false;
    std::optional<Pair> ownEncryption;
    // As the FreeTDS driver reads the string: a password put in for $PWD$ is one value,
    // whatever it holds, and never a key of its own.
    for (const OdbcPart &part : freeTdsParts(connectionString, fields)) {
        Pair pair;
        pair.key = part.name;
        pair.value = part.value;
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
            throw DbError(ErrorKind::Tool,
                          QStringLiteral("The connection string asks for encryption (%1), and "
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

DriverLogin mapProvider(const QString &connectionString, const QString &driver,
                        const LoginFields &fields)
{
    const PasswordPlaces password(connectionString, fields.password);
    const QList<Pair> pairs = parseOleDb(connectionString, fields, password);
    try {
        return mapPairs(pairs, driver, fields, password, connectionString);
    } catch (const DbError &e) {
        keepPasswordOut(e.message(), pairs, connectionString, password);
        throw;
    }
}

} // namespace

QString mapProviderString(const QString &connectionString, const QString &driver,
                          const LoginFields &fields)
{
    return mapProvider(connectionString, driver, fields).text;
}

DriverLogin toDriverLogin(const QString &connectionString, const QString &driver,
                          const LoginFields &fields)
{
    return namesProvider(connectionString, fields) ? mapProvider(connectionString, driver, fields)
                                                   : readOdbcString(connectionString, fields);
}

QString toOdbcString(const QString &connectionString, const QString &driver,
                     const LoginFields &fields)
{
    return toDriverLogin(connectionString, driver, fields).text;
}

QString withCredentials(const QString &odbcString, const QString &user, const QString &password)
{
    QString result = odbcString;
    const QList<OdbcPart> parts = freeTdsParts(odbcString, {user, password});
    // From the end, so the places of the parts before stay where they were.
    for (auto part = parts.crbegin(); part != parts.crend(); ++part) {
        if ((!user.isEmpty() && isUserKey(part->key)) ||
            (!password.isEmpty() && isPasswordKey(part->key))) {
            result.remove(part->at, part->next - part->at);
        }
    }
    const auto add = [&result](const char *key, const QString &value, const QString &whose) {
        if (!result.isEmpty() && !result.trimmed().endsWith(QLatin1Char(';'))) {
            result += QLatin1Char(';');
        }
        result +=
            QLatin1String(key) + QLatin1Char('=') + odbcValue(value, whose) + QLatin1Char(';');
    };
    if (!user.isEmpty()) {
        add("UID", user, QStringLiteral("The user name"));
    }
    if (!password.isEmpty()) {
        add("PWD", password, QStringLiteral("The password"));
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
