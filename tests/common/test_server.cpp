/*
 * Runs the test server named by TDS_TEST_SERVER as a child process in a temporary folder, with its
 * data folder, a logins file and its output files kept there. start() writes the logins, launches
 * the server and learns its port from the server's standard output; restart() stops it and starts
 * it again with new extra arguments on the same port. suspend(), resume(), kill() and stop() act
 * on the running process through signals, and each failure leaves its reason in error_.
 */
#include "tests/common/test_server.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <csignal>
#include <sys/prctl.h>

namespace {

// Twenty characters drawn from the alphabet below, which has no l, I, O, 0 or 1. The bound
// excludes the array's terminating null.
QString randomPassword()
{
    static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    QString password;
    for (int i = 0; i < 20; ++i) {
        password +=
            QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof alphabet - 1))]);
    }
    return password;
}

} // namespace

// Passwords made of semicolons, equals signs, braces, quotes, leading and trailing blanks and
// non-ASCII letters.
QStringList TestServer::oddPasswords()
{
    return {QStringLiteral("Qa;Zb}Xc"),
            QStringLiteral("{Wabc"),
            QStringLiteral("Pa;ss=wo{r}d"),
            QStringLiteral("}"),
            QStringLiteral("Kx=Yv"),
            QStringLiteral("{}"),
            QStringLiteral(";"),
            QStringLiteral("Qa}}"),
            QStringLiteral(" Lead Trail "),
            QStringLiteral("Qx\"Zu'Wo"),
            QStringLiteral("Jü;Kö=Lé{"),
            QStringLiteral("Kq};Vx"),
            QStringLiteral("Kq} ;DRIVER=Vxw")};
}

TestServer::TestServer(const QStringList &extraArguments)
    : extraArguments_(extraArguments), password_(randomPassword())
{
    QDir(dir_.path()).mkpath(QStringLiteral("data"));
}

TestServer::~TestServer()
{
    stop();
}

QString TestServer::program()
{
    return qEnvironmentVariable("TDS_TEST_SERVER");
}

QString TestServer::dataDir() const
{
    return dir_.filePath(QStringLiteral("data"));
}

bool TestServer::start(int timeoutMs)
{
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary folder: %1").arg(dir_.errorString());
        return false;
    }
    if (program().isEmpty()) {
        error_ = QStringLiteral("TDS_TEST_SERVER does not name the test server");
        return false;
    }
    const QString loginsPath = dir_.filePath(QStringLiteral("logins"));
    QFile logins(loginsPath);
    QString lines;
    // One user_:password line per password, password_ first and then otherPasswords_. Opening with
    // WriteOnly truncates the file, so each start or restart writes the current list.
    for (const QString &password : QStringList{password_} + otherPasswords_) {
        lines += user_ + QLatin1Char(':') + password + QLatin1Char('\n');
    }
    if (!logins.open(QIODevice::WriteOnly) || logins.write(lines.toUtf8()) < 0) {
        error_ = QStringLiteral("cannot write %1").arg(loginsPath);
        return false;
    }
    logins.close();

    // A restart takes the port it had: clients come back to where they were.
    QStringList arguments{QStringLiteral("--port"),   QString::number(port_),
                          QStringLiteral("--data"),   dataDir(),
                          QStringLiteral("--logins"), loginsPath,
                          QStringLiteral("--sample")};
    arguments += extraArguments_;
    // Both outputs go to files: nobody reads a pipe while a test blocks in a login, and
    // a full pipe would stall the server.
    process_.setStandardOutputFile(dir_.filePath(QStringLiteral("stdout")));
    process_.setStandardErrorFile(dir_.filePath(QStringLiteral("stderr")));
    // A test that crashes never runs the destructor: the server then ends with it
    // instead of lingering on its port.
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process_.start(program(), arguments);
    if (!process_.waitForStarted()) {
        error_ = QStringLiteral("%1 did not start: %2").arg(program(), process_.errorString());
        return false;
    }

    static const QRegularExpression listening(
        QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)\\r?\\n"),
        QRegularExpression::MultilineOption);
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        const QRegularExpressionMatch match = listening.match(output());
        if (match.hasMatch()) {
            port_ = match.captured(1).toInt();
            return true;
        }
        // This waits up to 50 ms per turn, so stdout is read again about every 50 ms. A server
        // that ends first is reported with its log.
        if (process_.waitForFinished(50)) {
            error_ =
                QStringLiteral("the test server ended before it listened: %1").arg(serverLog());
            return false;
        }
    }
    error_ = QStringLiteral("the test server did not report its port in %1 ms: %2")
                 .arg(timeoutMs)
                 .arg(serverLog());
    // Only reached on timeout, while the server may still be running. The early-exit branch needs
    // no stop because the process has already ended.
    stop();
    return false;
}

QString TestServer::output() const
{
    QFile file(dir_.filePath(QStringLiteral("stdout")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString TestServer::serverLog() const
{
    QFile file(dir_.filePath(QStringLiteral("stderr")));
    return output() +
           (file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString());
}

bool TestServer::suspend()
{
    // processId() is 0 when no process runs, so suspend() and resume() then return false without
    // sending a signal.
    const qint64 pid = process_.processId();
    return pid > 0 && ::kill(pid_t(pid), SIGSTOP) == 0;
}

bool TestServer::resume()
{
    const qint64 pid = process_.processId();
    return pid > 0 && ::kill(pid_t(pid), SIGCONT) == 0;
}
// SIGKILL gives the server no chance to close its listener. The wait collects the ended process so
// that state() reads NotRunning afterwards.
void TestServer::kill()
{
    const qint64 pid = process_.processId();
    if (process_.state() == QProcess::NotRunning || pid <= 0) {
        return;
    }
    ::kill(pid_t(pid), SIGKILL);
    process_.waitForFinished(10000);
}

bool TestServer::restart(const QStringList &extraArguments, int timeoutMs)
{
    stop();
    extraArguments_ = extraArguments;
    return start(timeoutMs);
}

void TestServer::stop()
{
    // A frozen server would never see the SIGTERM.
    resume();
    if (process_.state() == QProcess::NotRunning) {
        return;
    }
    process_.terminate(); // SIGTERM: the server closes its listener and ends cleanly
    // A server that ignores SIGTERM for 10 s is killed, then given 5 s to end.
    if (!process_.waitForFinished(10000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}
