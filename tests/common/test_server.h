#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

/// The project's TDS test server, run for one test: a fresh data folder, a logins file
/// with one user and a random password, the sample database, any port. Stopped with
/// SIGTERM when the object goes.
///
///     TestServer server({"--stall-login"});
///     QVERIFY2(server.start(), qPrintable(server.errorString()));
class TestServer
{
public:
    explicit TestServer(const QStringList &extraArguments = {});
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    /// Starts the server and waits until it listens. False, with errorString(), when the
    /// program is missing, ends early or does not report its port in time.
    bool start(int timeoutMs = 120000);
    void stop();
    /// Ends the server with SIGKILL, as a crash or a pulled plug does: it finishes nothing
    /// it had begun and says goodbye to no client.
    void kill();
    /// Stops the server and starts it again on the same port, data folder and logins, with
    /// these switches instead of the first ones: a server that went away and came back.
    bool restart(const QStringList &extraArguments = {}, int timeoutMs = 120000);

    /// Freezes the server's process (SIGSTOP), as a hung server or a dead link looks to a
    /// client: connections stay open and nothing answers. resume() lets it go on.
    bool suspend();
    bool resume();

    /// The running server's process id; 0 when it does not run.
    qint64 processId() const { return process_.processId(); }

    QString errorString() const { return error_; }
    QString host() const { return QStringLiteral("127.0.0.1"); }
    int port() const { return port_; }
    QString user() const { return user_; }
    QString password() const { return password_; }
    /// Further passwords the server's user may log in with, besides its own; before
    /// start(). None may hold a line break.
    void acceptPasswords(const QStringList &passwords) { otherPasswords_ = passwords; }
    /// Passwords holding what connection strings and their parsers read: ';', '=',
    /// braces, quotes, blanks, text outside ASCII.
    static QStringList oddPasswords();
    /// Holds <database>.sqlite per database; a test may add its own before start().
    QString dataDir() const;
    /// What the server printed so far, both outputs, for failure messages.
    QString serverLog() const;

    /// The server program: the TDS_TEST_SERVER variable.
    static QString program();

private:
    QString output() const;

    QStringList extraArguments_;
    QTemporaryDir dir_;
    QProcess process_;
    QString user_ = QStringLiteral("probe_test");
    QString password_;
    QStringList otherPasswords_;
    QString error_;
    int port_ = 0;
};
