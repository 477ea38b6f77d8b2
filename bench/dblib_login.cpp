// Prints how fast the window comes up, that DB-Library is not loaded before a login, and
// how long the table list of a database with 100,000 tables takes through the
// connection, beside FreeTDS's own bsqldb running the same catalog query.
//
//     dblib_login [--tables N] [--runs N]
//
// The test server is taken from TDS_TEST_SERVER, else from the build tree.

#include "app/unit1.h"
#include "db/connection.h"
#include "db/db_error.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <sqlite3.h>
#include <vector>

namespace {

const char childFlag[] = "--show-window-and-quit";

bool sybdbMapped()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libsybdb");
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The child: the real window, shown, then one line and out.
int showWindowAndQuit(int argc, char **argv)
{
    QApplication app(argc, argv);
    TForm1 form;
    form.show();
    QTimer::singleShot(0, &app, [&] {
        std::printf("shown sybdb-loaded=%s\n", sybdbMapped() ? "yes" : "no");
        std::fflush(stdout);
        app.quit();
    });
    return app.exec();
}

struct StartFigures
{
    std::vector<double> ms;
    bool sybdbLoaded = false;
    QString error;
};

StartFigures measureStart(int runs)
{
    StartFigures figures;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM"))) {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }
    for (int i = 0; i < runs; ++i) {
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer clock;
        clock.start();
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(childFlag)});
        QByteArray line;
        while (!line.contains('\n') && child.waitForReadyRead(30000)) {
            line += child.readAllStandardOutput();
        }
        const double elapsed = double(clock.nsecsElapsed()) / 1e6;
        child.waitForFinished(30000);
        if (!line.startsWith("shown")) {
            figures.error = QStringLiteral("the window did not report being shown");
            return figures;
        }
        figures.sybdbLoaded = figures.sybdbLoaded || line.contains("sybdb-loaded=yes");
        figures.ms.push_back(elapsed);
    }
    return figures;
}

// SQLite rescans its whole schema after every CREATE TABLE, so making 100,000 tables that
// way takes the better part of an hour. The catalog is all the listing reads, so the
// tables past the first are written straight into the schema, sharing the first one's
// empty root page: every name is a real table to the server, and none is ever written.
bool makeManyTables(const QString &path, int count)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    auto exec = [db](const char *sql) {
        return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    bool ok = exec("create table t000000 (id int)");
    int rootPage = 0;
    sqlite3_stmt *stmt = nullptr;
    if (ok &&
        sqlite3_prepare_v2(db, "select rootpage from sqlite_master where name = 't000000'", -1,
                           &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        rootPage = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
    stmt = nullptr;
    ok = ok && rootPage > 0 && exec("pragma writable_schema = on") && exec("begin") &&
         sqlite3_prepare_v2(db,
                            "insert into sqlite_master (type, name, tbl_name, rootpage, sql) "
                            "values ('table', ?1, ?1, ?2, ?3)",
                            -1, &stmt, nullptr) == SQLITE_OK;
    for (int i = 1; ok && i < count; ++i) {
        const QByteArray name = QStringLiteral("t%1").arg(i, 6, 10, QLatin1Char('0')).toUtf8();
        const QByteArray sql = "CREATE TABLE " + name + " (id int)";
        sqlite3_bind_text(stmt, 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(stmt, 2, rootPage);
        sqlite3_bind_text(stmt, 3, sql.constData(), int(sql.size()), SQLITE_TRANSIENT);
        ok = sqlite3_step(stmt) == SQLITE_DONE && sqlite3_reset(stmt) == SQLITE_OK;
    }
    sqlite3_finalize(stmt);
    ok = ok && exec("commit") && exec("pragma writable_schema = off");
    sqlite3_close(db);
    return ok;
}

QString serverProgram()
{
    const QString fromEnv = qEnvironmentVariable("TDS_TEST_SERVER");
    if (!fromEnv.isEmpty()) {
        return fromEnv;
    }
#ifdef PROBE_TDS_TEST_SERVER
    return QStringLiteral(PROBE_TDS_TEST_SERVER);
#else
    return QStringLiteral("tds-test-server");
#endif
}

QString randomPassword()
{
    QString password;
    for (int i = 0; i < 20; ++i) {
        password += QLatin1Char(char('a' + QRandomGenerator::system()->bounded(26)));
    }
    return password;
}

// Runs bsqldb on one statement with its output thrown away; milliseconds, or -1.
double timeBsqldb(const QString &address, const QString &user, const QString &password,
                  const QString &database, const QByteArray &sql)
{
    QProcess bsqldb;
    bsqldb.setStandardOutputFile(QProcess::nullDevice());
    bsqldb.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer clock;
    clock.start();
    bsqldb.start(QStringLiteral("bsqldb"),
                 {QStringLiteral("-S"), address, QStringLiteral("-U"), user, QStringLiteral("-P"),
                  password, QStringLiteral("-D"), database});
    if (!bsqldb.waitForStarted(10000)) {
        return -1;
    }
    bsqldb.write(sql + "\n");
    bsqldb.closeWriteChannel();
    if (!bsqldb.waitForFinished(300000) || bsqldb.exitCode() != 0) {
        std::fprintf(stderr, "bsqldb: %s\n", bsqldb.readAllStandardError().constData());
        return -1;
    }
    return double(clock.nsecsElapsed()) / 1e6;
}

int listTables(int tableCount, int runs)
{
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    QDir().mkpath(data);
    QElapsedTimer clock;
    clock.start();
    if (!makeManyTables(data + QStringLiteral("/many.sqlite"), tableCount)) {
        std::fprintf(stderr, "could not create the database of %d tables\n", tableCount);
        return 1;
    }
    std::printf("made %d tables in %.0f ms\n", tableCount, double(clock.elapsed()));

    const QString user = QStringLiteral("bench");
    const QString password = randomPassword();
    QFile logins(dir.filePath(QStringLiteral("logins")));
    if (!logins.open(QIODevice::WriteOnly)) {
        return 1;
    }
    logins.write((user + QLatin1Char(':') + password + QLatin1Char('\n')).toUtf8());
    logins.close();

    QProcess server;
    server.setStandardOutputFile(dir.filePath(QStringLiteral("stdout")));
    server.setStandardErrorFile(dir.filePath(QStringLiteral("stderr")));
    server.start(serverProgram(),
                 {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"), data,
                  QStringLiteral("--logins"), logins.fileName()});
    static const QRegularExpression listening(
        QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)\\r?\\n"),
        QRegularExpression::MultilineOption);
    int port = 0;
    for (int waited = 0; port == 0 && waited < 600; ++waited) {
        QFile out(dir.filePath(QStringLiteral("stdout")));
        if (out.open(QIODevice::ReadOnly)) {
            const auto match = listening.match(QString::fromUtf8(out.readAll()));
            if (match.hasMatch()) {
                port = match.captured(1).toInt();
            }
        }
        if (port == 0 && server.waitForFinished(100)) {
            break;
        }
    }
    if (port == 0) {
        std::fprintf(stderr, "the test server %s did not start\n", qPrintable(serverProgram()));
        return 1;
    }

    db::Connection conn;
    conn.setHostName(QStringLiteral("127.0.0.1"));
    conn.setPort(port);
    conn.setDatabase(QStringLiteral("many"));
    conn.setUser(user);
    conn.setPassword(password);
    std::vector<double> loginMs;
    std::vector<double> listMs;
    qsizetype listed = 0;
    try {
        for (int i = 0; i < runs; ++i) {
            clock.restart();
            conn.connect();
            loginMs.push_back(double(clock.nsecsElapsed()) / 1e6);
            QStringList names;
            clock.restart();
            conn.getTableNames(QString(), names);
            listMs.push_back(double(clock.nsecsElapsed()) / 1e6);
            listed = names.size();
            conn.disconnect();
        }
    } catch (const db::DbError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    const QString address = QStringLiteral("127.0.0.1:%1").arg(port);
    std::vector<double> bsqldbList;
    std::vector<double> bsqldbTrivial;
    for (int i = 0; i < runs; ++i) {
        bsqldbList.push_back(timeBsqldb(address, user, password, QStringLiteral("many"),
                                        "exec sp_tables null, null, null, null"));
        bsqldbTrivial.push_back(
            timeBsqldb(address, user, password, QStringLiteral("many"), "select 1"));
    }
    server.terminate();
    server.waitForFinished(10000);
    if (*std::min_element(bsqldbList.begin(), bsqldbList.end()) < 0) {
        std::fprintf(stderr, "bsqldb failed\n");
        return 1;
    }

    const double ours = median(listMs);
    const double theirs = median(bsqldbList);
    // bsqldb's figure includes its own start and login; so does this estimate's base.
    const double theirsListOnly = theirs - median(bsqldbTrivial);
    std::printf("login through the connection: median %.1f ms\n", median(loginMs));
    std::printf("getTableNames: %lld names, median %.1f ms over %d runs\n",
                static_cast<long long>(listed), ours, runs);
    std::printf("bsqldb exec sp_tables: median %.1f ms (process, login and listing); "
                "select 1: median %.1f ms; listing alone about %.1f ms\n",
                theirs, median(bsqldbTrivial), theirsListOnly);
    const double ratio = theirsListOnly > 0 ? ours / theirsListOnly : ours / theirs;
    std::printf("ratio to bsqldb's listing: %.2f (goal <= 1.5): %s\n", ratio,
                ratio <= 1.5 ? "met" : "NOT met");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], childFlag) == 0) {
            return showWindowAndQuit(argc, argv);
        }
    }
    // Figures appear as they are measured, also when the output goes to a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption tables(QStringLiteral("tables"), QStringLiteral("Tables to list."),
                              QStringLiteral("N"), QStringLiteral("100000"));
    QCommandLineOption runs(QStringLiteral("runs"), QStringLiteral("Runs of each figure."),
                            QStringLiteral("N"), QStringLiteral("5"));
    parser.addOption(tables);
    parser.addOption(runs);
    parser.process(app);
    const int runCount = std::max(1, parser.value(runs).toInt());

    std::printf("libsybdb loaded in this process before any login: %s\n",
                sybdbMapped() ? "yes" : "no");
    const StartFigures start = measureStart(runCount);
    if (!start.error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(start.error));
        return 1;
    }
    const double startMs = median(start.ms);
    std::printf("start to window shown: median %.1f ms, best %.1f ms over %d runs "
                "(goal <= 300 ms): %s\n",
                startMs, *std::min_element(start.ms.begin(), start.ms.end()), runCount,
                startMs <= 300 ? "met" : "NOT met");
    std::printf("libsybdb loaded when the window is shown: %s\n",
                start.sybdbLoaded ? "yes (wrong)" : "no");

    return listTables(std::max(1, parser.value(tables).toInt()), std::min(runCount, 3));
}
