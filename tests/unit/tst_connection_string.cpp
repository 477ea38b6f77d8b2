// The two dialects of a connection string and what reaches SQLDriverConnect, without a
// server.

#include "db/db_error.h"
#include "db/odbc/connection_string.h"

#include <QRegularExpression>
#include <QTest>

using namespace db::odbc;

// Each data function feeds the test slot of the same name. The tests call the string functions
// directly and never open a connection.
class TstConnectionString : public QObject
{
    Q_OBJECT

private slots:
    void odbcStringsPassUnchanged_data();
    void odbcStringsPassUnchanged();
    void providerStringsMapped_data();
    void providerStringsMapped();
    void providerStringsRefused_data();
    void providerStringsRefused();
    void loginSettings_data();
    void loginSettings();
    void passwordIsNoKey();
    void odbcStringsRefused_data();
    void odbcStringsRefused();
    void credentials_data();
    void credentials();
    void fieldsInTheProviderDialect_data();
    void fieldsInTheProviderDialect();
    void valuesNoStringCarries_data();
    void valuesNoStringCarries();
    void driverIsFound();
};

namespace {
// The driver path given to the mapping; provider strings come out with "Driver=" and this path in
// front, while ODBC strings never take it.
const QString drv = QStringLiteral("/lib/libtdsodbc.so");
}

// Rows that namesProvider must read as the ODBC dialect and that must pass byte for byte, with
// spacing, case and even an empty string kept; a "Provider=" inside a braced value does not count,
// since braces keep the value whole.
void TstConnectionString::odbcStringsPassUnchanged_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("DSN") << "Dsn=kirpo";
    QTest::newRow("driver form")
        << "Driver={FreeTDS};Server=h;Port=1433;Database=d;UID=u;PWD={a;b};";
    QTest::newRow("empty") << "";
    QTest::newRow("provider only inside a braced value")
        << "Driver={FreeTDS};Server=h;PWD={x;Provider=y}";
    QTest::newRow("odd spacing and case kept") << "  dsn = kirpo ;  Database=d";
}

void TstConnectionString::odbcStringsPassUnchanged()
{
    QFETCH(QString, text);
    // The dialect is checked first, because the comparison alone cannot tell which dialect was
    // chosen.
    QVERIFY(!namesProvider(text));
    QCOMPARE(toOdbcString(text, drv), text);
}

void TstConnectionString::providerStringsMapped_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    // Every mapped string starts with Driver= and the path, followed by the keys in the order the
    // rows show, each ending in a semicolon.
    const QString d = QStringLiteral("Driver=") + drv + QLatin1Char(';');
    QTest::newRow("the form's first default template")
        << "Provider=MSOLEDBSQL.1;Data Source=h;Initial Catalog=db;User ID=u;PWD=p;"
        << d + "Server=h;Database=db;UID=u;PWD=p;";
    QTest::newRow("host,port") << "Provider=MSOLEDBSQL;Data Source=10.0.0.5,1500"
                               << d + "Server=10.0.0.5;Port=1500;";
    QTest::newRow("host\\instance")
        << "Provider=SQLOLEDB.1;Data Source=srv\\SQLEXPRESS" << d + "Server=srv\\SQLEXPRESS;";
    // The tcp: prefix is dropped, and spaces around keys, values and the comma are trimmed.
    QTest::newRow("tcp: prefix and spaces")
        << "Provider = SQLNCLI11 ; Data Source = tcp:h , 1433 ; Initial Catalog = d"
        << d + "Server=h;Port=1433;Database=d;";
    // (local) and . both become localhost, and an instance after a backslash is kept: .\SQL2019
    // gives localhost\SQL2019.
    QTest::newRow("(local) and .")
        << "Provider=SQLNCLI;Data Source=(local)" << d + "Server=localhost;";
    QTest::newRow(". with an instance")
        << "Provider=SQLNCLI10.1;Data Source=.\\SQL2019" << d + "Server=localhost\\SQL2019;";
    QTest::newRow("Password keyword, case of keys ignored")
        << "provider=msoledbsql;data source=h;user id=u;password=p" << d + "Server=h;UID=u;PWD=p;";
    // Application Name becomes APP; Connect Timeout and Persist Security Info are accepted but
    // leave nothing in the driver string.
    QTest::newRow("application name, connect timeout, persist security info")
        << "Provider=SQLOLEDB;Data Source=h;Application Name=my app;Connect Timeout=15;"
           "Persist Security Info=True"
        << d + "Server=h;APP=my app;";
    // Encrypt=yes with a trusted certificate maps to Encryption=require; without the trust the
    // string is refused, as the table of refusals shows.
    QTest::newRow("encrypt yes with a trusted certificate")
        << "Provider=MSOLEDBSQL;Data Source=h;Encrypt=yes;TrustServerCertificate=true"
        << d + "Server=h;Encryption=require;";
    QTest::newRow("encrypt mandatory, trust server certificate spelt with spaces")
        << "Provider=MSOLEDBSQL;Data Source=h;Use Encryption for Data=Mandatory;"
           "Trust Server Certificate=yes"
        << d + "Server=h;Encryption=require;";
    // Encrypt=no maps to request, not off, so the server may still ask for encryption.
    QTest::newRow("encrypt no") << "Provider=MSOLEDBSQL;Data Source=h;Encrypt=no"
                                << d + "Server=h;Encryption=request;";
    // A provider named MSOLEDBSQL19 encrypts with no Encrypt keyword at all, so it still needs
    // TrustServerCertificate=yes, and Encrypt=Optional turns it back to request.
    QTest::newRow("version 19 encrypts by default")
        << "Provider=MSOLEDBSQL19;Data Source=h;TrustServerCertificate=yes"
        << d + "Server=h;Encryption=require;";
    QTest::newRow("version 19 told not to encrypt")
        << "Provider=MSOLEDBSQL19.1;Data Source=h;Encrypt=Optional"
        << d + "Server=h;Encryption=request;";
    // Integrated Security=False asks for nothing and is dropped, whereas SSPI is refused.
    QTest::newRow("integrated security off is no request")
        << "Provider=SQLOLEDB;Data Source=h;Integrated Security=False" << d + "Server=h;";
    QTest::newRow("braces typed stay as typed")
        << "Provider=MSOLEDBSQL;Data Source=h;Password={p}" << d + "Server=h;PWD={p};";
    // The quotes are undone and the doubled quote becomes one; since the value holds a semicolon
    // it goes in braces, so "a;""b" gives {a;"b}.
    QTest::newRow("quoted value holding a semicolon goes in braces")
        << "Provider=MSOLEDBSQL;Data Source=h;Password=\"a;\"\"b\"" << d + "Server=h;PWD={a;\"b};";
    // A quoted value with no semicolon or brace loses its quotes and stays bare.
    QTest::newRow("single-quoted value without specials stays bare")
        << "Provider=MSOLEDBSQL;Data Source=h;User ID='sa'" << d + "Server=h;UID=sa;";
    QTest::newRow("empty parts are skipped")
        << "Provider=SQLOLEDB;;Data Source=h;;" << d + "Server=h;";
}

void TstConnectionString::providerStringsMapped()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QVERIFY(namesProvider(text));
    QCOMPARE(toOdbcString(text, drv), expected);
}

// named is a piece the error message must contain; the rows name a keyword with its value in
// quotes, or a provider by its name alone.
void TstConnectionString::providerStringsRefused_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("named");
    QTest::newRow("integrated security") << "Provider=MSOLEDBSQL;Integrated Security=SSPI"
                                         << "\"Integrated Security=SSPI\"";
    QTest::newRow("trusted connection") << "Provider=SQLNCLI11;Trusted_Connection=yes"
                                        << "\"Trusted_Connection=yes\"";
    QTest::newRow("unknown provider") << "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=x.mdb"
                                      << "\"Microsoft.Jet.OLEDB.4.0\"";
    QTest::newRow("ODBC's provider") << "Provider=MSDASQL;DSN=x"
                                     << "\"MSDASQL\"";
    QTest::newRow("unknown keyword") << "Provider=MSOLEDBSQL;Data Source=h;MultiSubnetFailover=yes"
                                     << "\"MultiSubnetFailover\"";
    // Named pipes are refused by their np: prefix, not by the whole address.
    QTest::newRow("named pipes") << "Provider=MSOLEDBSQL;Data Source=np:\\\\h\\pipe\\sql\\query"
                                 << "\"np:\"";
    QTest::newRow("strict encryption") << "Provider=MSOLEDBSQL19;Data Source=h;Encrypt=Strict"
                                       << "\"Encrypt=Strict\"";
    // Encrypt=yes alone would ask the driver to check the certificate, so it is refused with
    // TrustServerCertificate named.
    QTest::newRow("certificate check asked for") << "Provider=MSOLEDBSQL;Data Source=h;Encrypt=yes"
                                                 << "TrustServerCertificate";
    QTest::newRow("version 19's default certificate check") << "Provider=MSOLEDBSQL19;Data Source=h"
                                                            << "TrustServerCertificate";
    // With no keyword written, the message names the provider's own default in parentheses.
    QTest::newRow("version 19's default named as the provider's, not as a keyword")
        << "Provider=MSOLEDBSQL19;Data Source=h"
        << "(MSOLEDBSQL19's default, mandatory encryption without";
    QTest::newRow("strict encryption says why")
        << "Provider=MSOLEDBSQL;Data Source=h;Encrypt=strict"
        << "TDS 8";
    QTest::newRow("timeout that is no number")
        << "Provider=MSOLEDBSQL;Data Source=h;Connect Timeout=soon"
        << "\"Connect Timeout\"";
    // With an unclosed quote the message names the key, and the test below checks that the value
    // "secret" never appears.
    QTest::newRow("unclosed quote names the key, not the value")
        << "Provider=MSOLEDBSQL;Password=\"secret"
        << "\"Password\"";
}

void TstConnectionString::providerStringsRefused()
{
    QFETCH(QString, text);
    QFETCH(QString, named);
    // The dialect is checked before the call, so the row proves that the provider dialect is what
    // refuses.
    QVERIFY(namesProvider(text));
    try {
        toOdbcString(text, drv);
        QFAIL("the string was accepted");
    } catch (const db::DbError &e) {
        QVERIFY2(e.message().contains(named), qPrintable(e.message()));
        // Every refusal is also checked for the password text, though only the unclosed-quote row
        // carries it.
        QVERIFY2(!e.message().contains(QStringLiteral("secret")), qPrintable(e.message()));
    }
}

// Lets the encryption enum be a QTest column.
Q_DECLARE_METATYPE(db::odbc::Encryption)

void TstConnectionString::loginSettings_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected"); // what SQLDriverConnect gets
    QTest::addColumn<int>("seconds");      // the login's time-out
    QTest::addColumn<Encryption>("encryption");
    QTest::addColumn<QString>("source"); // what decided it, as the user wrote it
    const QString d = QStringLiteral("Driver=") + drv + QLatin1Char(';');
    // An ODBC-dialect string; its rows show the text kept as written, with an Encryption keyword
    // appended only where Encrypt was given.
    const QString s = QStringLiteral("Driver={FreeTDS};Server=h");

    // With no time-out keyword the rows expect 15 seconds, DriverDefault and an empty source.
    QTest::newRow("ODBC string with neither") << s << s << 15 << Encryption::DriverDefault << "";
    // The original keys stay and ";Encryption=require;" is added at the end; the source is the
    // Encrypt keyword as the user wrote it.
    QTest::newRow("Encrypt=yes becomes the driver's require")
        << s + ";Encrypt=yes;TrustServerCertificate=yes"
        << s + ";Encrypt=yes;TrustServerCertificate=yes;Encryption=require;" << 15
        << Encryption::Require << "Encrypt=yes";
    QTest::newRow("Encrypt=Mandatory, keys in any case, trailing semicolon")
        << s + ";encrypt=Mandatory;trustservercertificate=True;"
        << s + ";encrypt=Mandatory;trustservercertificate=True;Encryption=require;" << 15
        << Encryption::Require << "encrypt=Mandatory";
    QTest::newRow("Encrypt=true") << s + ";Encrypt=true;TrustServerCertificate=1"
                                  << s + ";Encrypt=true;TrustServerCertificate=1;"
                                         "Encryption=require;"
                                  << 15 << Encryption::Require << "Encrypt=true";
    // no, false and Optional all become request, so a server that requires encryption still gets
    // it.
    QTest::newRow("Encrypt=no still encrypts what the server requires")
        << s + ";Encrypt=no" << s + ";Encrypt=no;Encryption=request;" << 15 << Encryption::Request
        << "Encrypt=no";
    QTest::newRow("Encrypt=Optional")
        << s + ";Encrypt=Optional" << s + ";Encrypt=Optional;Encryption=request;" << 15
        << Encryption::Request << "Encrypt=Optional";
    QTest::newRow("Encrypt=false")
        << s + ";Encrypt=false" << s + ";Encrypt=false;Encryption=request;" << 15
        << Encryption::Request << "Encrypt=false";
    // The driver's own Encryption keyword is kept and nothing is appended; where both keywords are
    // present the driver's one decides and becomes the source.
    QTest::newRow("the driver's own Encryption kept")
        << s + ";Encryption=off" << s + ";Encryption=off" << 15 << Encryption::Off
        << "Encryption=off";
    QTest::newRow("both keywords agreeing") << s + ";Encrypt=yes;TrustServerCertificate=yes;"
                                                   "Encryption=require"
                                            << s + ";Encrypt=yes;TrustServerCertificate=yes;"
                                                   "Encryption=require"
                                            << 15 << Encryption::Require << "Encryption=require";
    QTest::newRow("the driver's own request beside Encrypt=no")
        << s + ";Encrypt=no;Encryption=request" << s + ";Encrypt=no;Encryption=request" << 15
        << Encryption::Request << "Encryption=request";
    // A value the driver does not know is read as require, and the text is left alone.
    QTest::newRow("a word the driver does not know it reads as require")
        << s + ";Encryption=strict" << s + ";Encryption=strict" << 15 << Encryption::Require
        << "Encryption=strict";
    // The Encrypt inside the braces belongs to the password, so encryption stays DriverDefault.
    QTest::newRow("Encrypt inside a braced password is no keyword")
        << s + ";PWD={x;Encrypt=strict;}}}" << s + ";PWD={x;Encrypt=strict;}}}" << 15
        << Encryption::DriverDefault << "";
    // Time-out keywords are read into loginTimeoutSeconds and left in the text.
    QTest::newRow("Connect Timeout") << s + ";Connect Timeout=2" << s + ";Connect Timeout=2" << 2
                                     << Encryption::DriverDefault << "";
    // 0 is accepted and means no limit; a negative value is refused.
    QTest::newRow("LoginTimeout 0: no limit")
        << s + ";LoginTimeout=0" << s + ";LoginTimeout=0" << 0 << Encryption::DriverDefault << "";
    QTest::newRow("the driver's own Timeout, any case")
        << s + ";timeout=7" << s + ";timeout=7" << 7 << Encryption::DriverDefault << "";
    // Connection Timeout, a login time-out, wins over the driver's Timeout: 30 and 3 give 3.
    QTest::newRow("a login time-out wins over the driver's Timeout")
        << s + ";Timeout=30;Connection Timeout=3" << s + ";Timeout=30;Connection Timeout=3" << 3
        << Encryption::DriverDefault << "";
    // In the provider dialect the time-out leaves the driver string and reaches only
    // loginTimeoutSeconds, here 20.
    QTest::newRow("provider's Connect Timeout is the login's only")
        << "Provider=SQLOLEDB;Data Source=h;Connect Timeout=20" << d + "Server=h;" << 20
        << Encryption::DriverDefault << "";
    QTest::newRow("provider string with SqlClient's Timeout")
        << "Provider=MSOLEDBSQL;Data Source=h;timeout=5" << d + "Server=h;" << 5
        << Encryption::DriverDefault << "";
    QTest::newRow("provider string without one")
        << "Provider=MSOLEDBSQL;Data Source=h" << d + "Server=h;" << 15 << Encryption::DriverDefault
        << "";
    QTest::newRow("provider's Encrypt=yes")
        << "Provider=MSOLEDBSQL;Data Source=h;Encrypt=yes;"
           "TrustServerCertificate=yes"
        << d + "Server=h;Encryption=require;" << 15 << Encryption::Require << "Encrypt=yes";
    // For the provider's default the source is a description rather than a keyword the user wrote.
    QTest::newRow("version 19's default")
        << "Provider=MSOLEDBSQL19;Data Source=h;TrustServerCertificate=yes"
        << d + "Server=h;Encryption=require;" << 15 << Encryption::Require
        << "MSOLEDBSQL19's default, mandatory encryption";
}

void TstConnectionString::loginSettings()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QFETCH(int, seconds);
    QFETCH(Encryption, encryption);
    QFETCH(QString, source);
    const DriverLogin login = toDriverLogin(text, drv);
    QCOMPARE(login.text, expected);
    QCOMPARE(login.loginTimeoutSeconds, seconds);
    QCOMPARE(login.encryption, encryption);
    QCOMPARE(login.encryptionSource, source);
    // toOdbcString must give the same text as the login's text for every row.
    QCOMPARE(toOdbcString(text, drv), expected);
}

void TstConnectionString::passwordIsNoKey()
{
    // A password put in for $PWD$ is one value, whatever it holds: its pieces never turn
    // into the string's own settings of encryption or time-out.
    const QString password = QStringLiteral("a;Encrypt=yes;LoginTimeout=x");
    const QString text = QStringLiteral("Driver=FreeTDS;Server=h;UID=u;PWD=") + password + u';';
    // The fields tell toDriverLogin which stretch of the text is the password, so the Encrypt and
    // LoginTimeout inside it are never read as keywords, and the defaults hold.
    const DriverLogin login = toDriverLogin(text, drv, {QString(), password});
    QCOMPARE(login.encryption, Encryption::DriverDefault);
    QCOMPARE(login.loginTimeoutSeconds, defaultLoginTimeoutSeconds);
    QCOMPARE(login.text, text);
}

void TstConnectionString::odbcStringsRefused_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("named");
    // Each string carries PWD=secret, so every refusal can be checked for not echoing it.
    const QString s = QStringLiteral("Driver={FreeTDS};Server=h;PWD=secret;");
    QTest::newRow("strict encryption") << s + "Encrypt=Strict"
                                       << "\"Encrypt=Strict\"";
    QTest::newRow("strict encryption says why") << s + "Encrypt=strict"
                                                << "TDS 8";
    // The ODBC dialect refuses a certificate check just as the provider dialect does.
    QTest::newRow("certificate check asked for")
        << s + "Encrypt=yes"
        << "(Encrypt=yes without TrustServerCertificate=yes)";
    QTest::newRow("certificate check asked for in so many words")
        << s + "Encrypt=yes;TrustServerCertificate=no"
        << "TrustServerCertificate";
    // Encrypt=yes contradicting the driver's Encryption=off is refused, and both are named.
    QTest::newRow("the driver's own keyword says less")
        << s + "Encrypt=yes;TrustServerCertificate=yes;Encryption=off"
        << "(Encrypt=yes), and its \"Encryption=off\"";
    QTest::newRow("an Encrypt value of no meaning") << s + "Encrypt=maybe"
                                                    << "\"Encrypt\"";
    QTest::newRow("a trust value of no meaning") << s + "TrustServerCertificate=perhaps"
                                                 << "\"TrustServerCertificate\"";
    QTest::newRow("a time-out that is no number") << s + "Connect Timeout=soon"
                                                  << "\"Connect Timeout\"";
    QTest::newRow("a negative time-out") << s + "LoginTimeout=-1"
                                         << "\"LoginTimeout\"";
}

void TstConnectionString::odbcStringsRefused()
{
    QFETCH(QString, text);
    QFETCH(QString, named);
    QVERIFY(!namesProvider(text));
    try {
        toOdbcString(text, drv);
        QFAIL("the string was accepted");
    } catch (const db::DbError &e) {
        QVERIFY2(e.message().contains(named), qPrintable(e.message()));
        QVERIFY2(!e.message().contains(QStringLiteral("secret")), qPrintable(e.message()));
    }
}

void TstConnectionString::credentials_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");
    // withCredentials appends the fields as UID then PWD, each ending in a semicolon, after one
    // semicolon separating them from the string.
    QTest::newRow("DSN gets both") << "Dsn=kirpo"
                                   << "u"
                                   << "p"
                                   << "Dsn=kirpo;UID=u;PWD=p;";
    QTest::newRow("trailing semicolon kept") << "Dsn=kirpo;"
                                             << "u"
                                             << "p"
                                             << "Dsn=kirpo;UID=u;PWD=p;";
    // Empty fields leave the string untouched, without even a trailing semicolon.
    QTest::newRow("empty fields add nothing") << "Dsn=kirpo"
                                              << ""
                                              << ""
                                              << "Dsn=kirpo";
    QTest::newRow("the fields win over the string's user and password") << "Server=h;uid=a;Pwd=b"
                                                                        << "u"
                                                                        << "p"
                                                                        << "Server=h;UID=u;PWD=p;";
    // A given field removes every user or password key of the string, in any spelling or case; the
    // other keys keep their order and the field goes at the end.
    QTest::newRow("every spelling of the keys, in any case, gives way")
        << "Server=h;User ID=a;PASSWORD=b;uid=c;pWd={d;e};Database=x"
        << "u"
        << "p"
        << "Server=h;Database=x;UID=u;PWD=p;";
    QTest::newRow("empty fields leave the string's user and password") << "Server=h;UID=a;PWD=b"
                                                                       << ""
                                                                       << ""
                                                                       << "Server=h;UID=a;PWD=b";
    // Only the key whose field is given is removed, and the rebuilt string ends in a semicolon.
    QTest::newRow("a user field alone leaves the string's password") << "Server=h;UID=a;PWD=b"
                                                                     << "u"
                                                                     << ""
                                                                     << "Server=h;PWD=b;UID=u;";
    QTest::newRow("own user replaced, password from the field") << "Server=h;UID=a"
                                                                << "u"
                                                                << "p"
                                                                << "Server=h;UID=u;PWD=p;";
    QTest::newRow("a PWD inside a braced value is no PWD") << "Driver={x;PWD=y};Server=h"
                                                           << ""
                                                           << "p"
                                                           << "Driver={x;PWD=y};Server=h;PWD=p;";
    // FreeTDS's driver reads braces to the first "};" and undoubles nothing.
    QTest::newRow("values ODBC would split go in braces, as FreeTDS reads them")
        << "Dsn=k"
        << "u;x"
        << "p}q;r"
        << "Dsn=k;UID={u;x};PWD={p}q;r};";
    // The field's value shows where the password ends, so "Pa;ss=wo{r}d" is removed whole rather
    // than split at its semicolon, then put back in braces.
    QTest::newRow("a password put in by the placeholder is one value")
        << "Server=h;UID=u;PWD=Pa;ss=wo{r}d;Database=x"
        << ""
        << "Pa;ss=wo{r}d"
        << "Server=h;UID=u;Database=x;PWD={Pa;ss=wo{r}d};";
    // A password beginning with a brace is put in braces too, giving {{abc}.
    QTest::newRow("a password opening a brace, put in by the placeholder")
        << "Server=h;PWD={abc;APP=x"
        << ""
        << "{abc"
        << "Server=h;APP=x;PWD={{abc};";
    // FreeTDS reads a braced value up to the first "};", so "}c" inside does not end it and the
    // string is kept as written.
    QTest::newRow("the placeholder in braces") << "Server=h;PWD={a;b}c};"
                                               << ""
                                               << "a;b}c"
                                               << "Server=h;PWD={a;b}c};";
    // "a}}" holds no semicolon and no leading brace, so it stays bare.
    QTest::newRow("braces closing at the end") << "Dsn=k"
                                               << ""
                                               << "a}}"
                                               << "Dsn=k;PWD=a}};";
    // The user field shows that "do;e" is one name, which comes back braced.
    QTest::newRow("a user name with a semicolon, put in by the placeholder")
        << "Server=h;UID=do;e;PWD=p"
        << "do;e"
        << ""
        << "Server=h;PWD=p;UID={do;e};";
    QTest::newRow("empty string") << ""
                                  << "u"
                                  << ""
                                  << "UID=u;";
}

void TstConnectionString::credentials()
{
    QFETCH(QString, text);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    QCOMPARE(withCredentials(text, user, password), expected);
}

void TstConnectionString::fieldsInTheProviderDialect_data()
{
    // The provider string after its placeholders were replaced, and the string the
    // driver gets with the fields.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");
    // The mapped driver string before credentials are added to it.
    const QString d = QStringLiteral("Driver=") + drv + QStringLiteral(";Server=h;Database=db;");
    const QString first =
        QStringLiteral("Provider=MSOLEDBSQL.1;Data Source=h;Initial Catalog=db;User ID=%1;PWD=%2;");

    QTest::newRow("the first default template") << first.arg("u", "p") << "u"
                                                << "p" << d + "UID=u;PWD=p;";
    QTest::newRow("a stale password in the template gives way to the field")
        << first.arg("u", "old") << "u"
        << "p" << d + "UID=u;PWD=p;";
    QTest::newRow("a stale user and Password keyword give way to the fields")
        << "Provider=SQLOLEDB;Data Source=h;Initial Catalog=db;UID=old;Password=\"old\""
        << "u"
        << "p" << d + "UID=u;PWD=p;";
    QTest::newRow("empty fields leave the string's own") << first.arg("a", "b") << ""
                                                         << "" << d + "UID=a;PWD=b;";
    // Each password goes into the first template; the expected value is bare only when plain, with
    // no semicolon, no leading brace and no surrounding space, so " lead" gives PWD={ lead} and
    // "a}}" gives PWD=a}}.
    for (const char *password :
         {"a;b}c", "{abc", "Pa;ss=wo{r}d", "}", "x=y", "{}", ";", "a}}", " lead", "q\"'o"}) {
        const QString p = QString::fromLatin1(password);
        const bool plain =
            !p.contains(QLatin1Char(';')) && !p.startsWith(QLatin1Char('{')) && p.trimmed() == p;
        QTest::addRow("password %s in the first default template", password)
            << first.arg("u", p) << "u" << p
            << d + "UID=u;PWD=" + (plain ? p : QLatin1Char('{') + p + QLatin1Char('}')) + ";";
    }
    // The field shows the quoted password holds a quote and a semicolon, and it comes out in
    // braces.
    QTest::newRow("password in quotes of the template")
        << "Provider=MSOLEDBSQL;Data Source=h;Initial Catalog=db;Password=\"a\"b;c\""
        << ""
        << "a\"b;c" << d + "PWD={a\"b;c};";
    // With empty fields the string's own single-quoted password is unquoted and, holding a
    // semicolon, braced.
    QTest::newRow("a quoted password of the string, fields empty")
        << "Provider=MSOLEDBSQL;Data Source=h;Initial Catalog=db;Password='x;y}z'"
        << ""
        << "" << d + "PWD={x;y}z};";
}

void TstConnectionString::fieldsInTheProviderDialect()
{
    QFETCH(QString, text);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    QVERIFY(namesProvider(text, {user, password}));
    // The fields go to toOdbcString, so the template's password is recognised, and then to
    // withCredentials, which puts in their values.
    QCOMPARE(withCredentials(toOdbcString(text, drv, {user, password}), user, password), expected);
}

void TstConnectionString::valuesNoStringCarries_data()
{
    // The string after its placeholders were replaced; the fields; what the refusal names.
    // It never shows the password or a piece of it.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("named");
    const QString first =
        QStringLiteral("Provider=MSOLEDBSQL.1;Data Source=h;Initial Catalog=db;User ID=u;PWD=%1;");

    // A "}" followed by ";" cannot be carried in braces, since FreeTDS ends the value at the first
    // "};", so it is refused and the message names the pattern.
    QTest::newRow("} before ; in the field, ODBC dialect") << "Driver=x;Server=h;PWD=Kq};Vx"
                                                           << "Kq};Vx"
                                                           << "\"}\" followed by \";\"";
    QTest::newRow("} before ; in the field, provider dialect") << first.arg("Kq};Vx") << "Kq};Vx"
                                                               << "\"}\" followed by \";\"";
    QTest::newRow("} before ; in a quoted password of the string")
        << "Provider=MSOLEDBSQL;Data Source=h;Password='Kq};Vx'"
        << ""
        << "\"}\" followed by \";\"";
    // The driver manager would end the braced value at "}", leaving DRIVER=Vxw as a key of its
    // own, so the string is refused.
    QTest::newRow("} that ends the value for the driver manager, then a driver")
        << "Dsn=k"
        << "Kq} ;DRIVER=Vxw"
        << "driver manager";
    // Empty: the string is accepted.
    QTest::newRow("the password's pieces are no keyword of their own")
        << first.arg("Zq;Wk=Xv{r}dy") << "Zq;Wk=Xv{r}dy"
        << "";
    // The string's value, ending in "dz", is not the field's password, so it is split at its
    // semicolon and the refusal names the ";".
    QTest::newRow("a password put in where the string cannot carry it")
        << "Provider=MSOLEDBSQL;Data Source=h;PWD=Zq;Wk=Xv{r}dz;"
        << "Zq;Wk=Xv{r}d"
        << "\";\"";
    // A value equal to the password must be named as the password, never shown.
    QTest::newRow("a value that is the password, in a refusal")
        << "Provider=MSOLEDBSQL;Data Source=h;Integrated Security=Zqxw"
        << "Zqxw"
        << "password";
}

void TstConnectionString::valuesNoStringCarries()
{
    QFETCH(QString, text);
    QFETCH(QString, password);
    QFETCH(QString, named);
    try {
        const QString accepted =
            withCredentials(toOdbcString(text, drv, {QString(), password}), QString(), password);
        // A row with nothing named expects the string to be accepted.
        if (named.isEmpty()) {
            return;
        }
        QFAIL(qPrintable(QStringLiteral("the string was accepted")));
    } catch (const db::DbError &e) {
        QVERIFY2(e.message().contains(named), qPrintable(e.message()));
        // With no password field, the row's own string carries "Kq};Vx", which is checked instead.
        const QString secret = password.isEmpty() ? QStringLiteral("Kq};Vx") : password;
        // The message is checked for each piece of two or more characters, split at semicolons,
        // equals signs, braces and white space, so no fragment of the password leaks.
        for (const QString &piece :
             secret.split(QRegularExpression(QStringLiteral("[;={}\\s]")), Qt::SkipEmptyParts)) {
            if (piece.size() >= 2) {
                QVERIFY2(!e.message().contains(piece), qPrintable(e.message()));
            }
        }
    }
}

void TstConnectionString::driverIsFound()
{
    // freeTdsDriver may give a registered driver name or a library path, and either form is
    // accepted.
    const QString driver = freeTdsDriver();
    QVERIFY(!driver.isEmpty());
    QVERIFY2(driver == QStringLiteral("FreeTDS") ||
                 driver.endsWith(QStringLiteral("libtdsodbc.so")),
             qPrintable(driver));
}

// Runs on a core application without any GUI.
QTEST_GUILESS_MAIN(TstConnectionString)
#include "tst_connection_string.moc"
