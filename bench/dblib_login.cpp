// Prints, in interleaved rounds with medians, the machine's load and the goals beside
// the figures:
//   - mssql-probe itself from process start to its first paint, beside a hello-world Qt
//     Widgets program built with it, and that libsybdb is absent from mssql-probe's own
//     /proc/PID/maps then (no login has happened);
//   - the table list of a database with 100,000 tables through the real window: what a
//     login runs once it is in (the catalog read, the sort, the fill) and the event loop's
//     layout and paint of lstTable, beside FreeTDS's own bsqldb running the same catalog
//     procedure on a session it has already logged in, and beside the bare DB-Library loop.
//
//     dblib_login [--tables N] [--runs N] [--only start|list]
//
// The test server is taken from TDS_TEST_SERVER, else from the build tree.

#include "app/unit1.h"
#include "bench/bench_common.h"
#include "connection/login.h"
#include "db/connection.h"
#include "db/db_error.h"
#include "ui/sql_cursor.h"
#include "ui/table_list.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <sqlite3.h>
#include <vector>

namespace {

// Which file is loaded in a process, from its /proc/PID/maps.
bool mapped(qint64 pid, const char *library)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(library);
}

struct Painted
{
    double ms = -1;
    bool sybdbLoaded = false;
};

// Starts a program on the offscreen platform and waits for its first paint, which Qt's
// painting log tells on stderr ("Flushing ..." as the backing store reaches the screen).
// Then reads the program's own /proc/PID/maps and ends it: killed, not closed, so that
// nothing it would write at close (the tool's settings file) is written.
Painted startToFirstPaint(const QString &program)
{
    Painted painted;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.widgets.painting=true"));
    env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setStandardOutputFile(QProcess::nullDevice());
    child.setReadChannel(QProcess::StandardError);
    QElapsedTimer clock;
    clock.start();
    child.start(program, QStringList());
    QByteArray seen;
    while (!seen.contains("Flushing") && child.state() != QProcess::NotRunning) {
        if (child.waitForReadyRead(30000)) {
            seen += child.readAllStandardError();
        } else {
            break;
        }
    }
    if (seen.contains("Flushing")) {
        painted.ms = double(clock.nsecsElapsed()) / 1e6;
        painted.sybdbLoaded = mapped(child.processId(), "libsybdb");
    }
    child.kill();
    child.waitForFinished(10000);
    return painted;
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

struct BsqldbTimes
{
    double loginMs = -1;     // start, login and a "select 1"
    double statementMs = -1; // the statement on the logged-in session, to bsqldb's exit
};

// Runs bsqldb (FreeTDS 1.3) in two batches: "select 1", then the statement, its output
// thrown away. Its verbose log on stderr says "Query:" each time it goes back to its
// input for the next batch, so the second one marks the login and first batch done; the
// clock for the statement starts as its text is written. -1 where it failed.
BsqldbTimes timeBsqldb(const QString &address, const QString &user, const QString &password,
                       const QString &database, const QByteArray &sql)
{
    BsqldbTimes times;
    QProcess bsqldb;
    // The same client configuration as the tool in this process (FREETDSCONF).
    bsqldb.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    bsqldb.setStandardOutputFile(QProcess::nullDevice());
    bsqldb.setProcessChannelMode(QProcess::SeparateChannels);
    bsqldb.setReadChannel(QProcess::StandardError);
    QElapsedTimer clock;
    clock.start();
    // The password on the first line of its input (bsqldb reads it from there without a
    // terminal), never on its command line.
    bsqldb.start(QStringLiteral("bsqldb"),
                 {QStringLiteral("-v"), QStringLiteral("-S"), address, QStringLiteral("-U"), user,
                  QStringLiteral("-D"), database});
    if (!bsqldb.waitForStarted(10000)) {
        return times;
    }
    bsqldb.write(password.toUtf8() + "\nselect 1\ngo\n");
    QByteArray log;
    while (log.count("Query:") < 2 && bsqldb.state() == QProcess::Running) {
        if (bsqldb.waitForReadyRead(300000)) {
            log += bsqldb.readAllStandardError();
        } else {
            break;
        }
    }
    if (log.count("Query:") < 2) {
        std::fprintf(stderr, "bsqldb did not log in: %s\n", log.right(2000).constData());
        bsqldb.kill();
        bsqldb.waitForFinished(10000);
        return times;
    }
    times.loginMs = double(clock.nsecsElapsed()) / 1e6;
    clock.restart();
    bsqldb.write(sql + "\ngo\n");
    bsqldb.closeWriteChannel();
    if (!bsqldb.waitForFinished(300000) || bsqldb.exitCode() != 0) {
        std::fprintf(stderr, "bsqldb: %s\n", bsqldb.readAllStandardError().right(2000).constData());
        return times;
    }
    times.statementMs = double(clock.nsecsElapsed()) / 1e6;
    return times;
}

// Waits until a process has used no CPU for two readings of /proc/PID/stat 50 ms apart
// (at most 30 s).
void waitUntilIdle(qint64 pid)
{
    const auto cpuTicks = [pid]() -> qint64 {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) {
            return -1;
        }
        const QByteArray text = stat.readAll();
        // Fields after the command name, which may hold blanks, in parentheses.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : -1;
    };
    QElapsedTimer waited;
    waited.start();
    qint64 last = cpuTicks();
    int still = 0;
    while (last >= 0 && still < 2 && waited.elapsed() < 30000) {
        QThread::msleep(50);
        const qint64 now = cpuTicks();
        still = now == last ? still + 1 : 0;
        last = now;
    }
}

// Counts the paints of the table list's viewport that come after its items are laid out,
// which the scroll bar reaching the range of the whole list tells.
class ListPaints : public QObject
{
public:
    explicit ListPaints(QListView *list) : list_(list)
    {
        list_->viewport()->installEventFilter(this);
    }

    void expectRange(int maximum)
    {
        maximum_ = maximum;
        laidOutPaints_ = 0;
    }
    int laidOutPaints() const { return laidOutPaints_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched == list_->viewport() &&
            list_->verticalScrollBar()->maximum() == maximum_) {
            ++laidOutPaints_;
        }
        return false;
    }

private:
    QListView *list_;
    int maximum_ = -1;
    int laidOutPaints_ = 0;
};

// The bare C loop (dblib_fetch_loop) on one statement: ms from dbsqlexec to the last row,
// the login excluded; -1 when it failed.
double timeBareLoop(int port, const QString &user, const QString &password, const QString &database,
                    const QString &sql)
{
    QProcess loop;
    loop.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    loop.start(QStringLiteral(PROBE_DBLIB_FETCH_LOOP),
               {QStringLiteral("127.0.0.1"), QString::number(port), user, database, sql});
    loop.write((password + QLatin1Char('\n')).toUtf8());
    loop.closeWriteChannel();
    loop.waitForFinished(300000);
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("total_ms=([0-9.]+)"))
                                          .match(QString::fromLatin1(loop.readAllStandardOutput()));
    return loop.exitCode() == 0 && m.hasMatch() ? m.captured(1).toDouble() : -1;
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
    // One client configuration for the tool and bsqldb: the same TDS version and
    // character set, nothing looked up on the way.
    const QString conf = dir.filePath(QStringLiteral("freetds.conf"));
    {
        QFile file(conf);
        if (!file.open(QIODevice::WriteOnly)) {
            return 1;
        }
        file.write("[global]\n\ttds version = auto\n\tclient charset = UTF-8\n");
    }
    qputenv("FREETDSCONF", QFile::encodeName(conf));
    qunsetenv("TDSVER");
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

    // The real window, logged in to the database of many tables; each round builds the
    // table list as a login does (catalog, sort, fill) and paints it, interleaved with
    // bsqldb running the same catalog procedure and bsqldb running "select 1" (its start
    // and login alone).
    TForm1 form;
    form.resize(1016, 582);
    form.show();
    QApplication::processEvents();
    auto *lstTable = form.findChild<ui::TableList *>(QStringLiteral("lstTable"));
    auto *conn = form.findChild<db::Connection *>(QStringLiteral("conn"));
    auto *pgQuery = form.findChild<QWidget *>(QStringLiteral("pgQuery"));
    auto *btnTblShow = form.findChild<QPushButton *>(QStringLiteral("btnTblShow"));
    if (lstTable == nullptr || conn == nullptr || pgQuery == nullptr || btnTblShow == nullptr) {
        std::fprintf(stderr, "the window lacks its table list or connection\n");
        return 1;
    }
    conn->setHostName(QStringLiteral("127.0.0.1"));
    conn->setPort(port);
    conn->setDatabase(QStringLiteral("many"));
    conn->setUser(user);
    conn->setPassword(password);
    const connection::FormParts parts{conn, pgQuery, btnTblShow, lstTable, {}};
    const QString address = QStringLiteral("127.0.0.1:%1").arg(port);
    const QByteArray catalogSql = "exec sp_tables null, null, null, null";
    ListPaints paints(lstTable);

    // What a login runs once it is in (the epilogue: catalog, sort, fill, default cursor),
    // then the event loop until the list has been painted laid out in full. Milliseconds
    // to the epilogue's return and to that paint.
    struct ToolTimes
    {
        double filledMs;
        double paintedMs;
    };
    int fullRange = -1;
    const auto untilLaidOutPaint = [&](const QElapsedTimer &timer) {
        while (paints.laidOutPaints() == 0 && timer.elapsed() < 60000) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return double(timer.nsecsElapsed()) / 1e6;
    };
    const auto emptyList = [&] {
        lstTable->setNames({});
        QApplication::processEvents();
        paints.expectRange(fullRange);
    };
    const auto toolRound = [&]() -> ToolTimes {
        emptyList();
        sqlcursor::setSqlWait();
        QElapsedTimer timer;
        timer.start();
        connection::loginEpilogue(parts);
        const double filled = double(timer.nsecsElapsed()) / 1e6;
        return {filled, untilLaidOutPaint(timer)};
    };

    std::vector<double> filledMs;
    std::vector<double> paintedMs;
    std::vector<double> catalogMs;
    std::vector<double> sortMs;
    std::vector<double> fillPaintMs;
    std::vector<double> bsqldbLogin;
    std::vector<double> bsqldbList;
    std::vector<double> bareList;
    qsizetype listed = 0;
    std::printf("\nbefore the list rounds: %s\n", qPrintable(bench::machineLoad()));
    try {
        conn->connect();
        // Once untimed: the range of the scroll bar over the whole list, which tells the
        // timed rounds that the layout is done.
        connection::loginEpilogue(parts);
        for (int settle = 0; settle < 50; ++settle) {
            QApplication::processEvents();
        }
        fullRange = lstTable->verticalScrollBar()->maximum();
        listed = lstTable->count();
        std::printf("%lld names listed; the list scrolls over %d rows\n",
                    static_cast<long long>(listed), fullRange);
        for (int i = 0; i < runs; ++i) {
            // The order turns each round, so none of the three always runs on a machine
            // the one before left busy; and each starts on an idle server, since a login
            // to this database keeps the server reading its schema for seconds.
            for (int k = 0; k < 3; ++k) {
                waitUntilIdle(server.processId());
                switch ((i + k) % 3) {
                case 0: {
                    const ToolTimes t = toolRound();
                    filledMs.push_back(t.filledMs);
                    paintedMs.push_back(t.paintedMs);
                    // Then each step alone, for where the time goes: the catalog read,
                    // the sort of what it read, the fill of the sorted names to the list
                    // painted.
                    QStringList names;
                    QElapsedTimer timer;
                    timer.start();
                    conn->getTableNames(QString(), names);
                    catalogMs.push_back(double(timer.nsecsElapsed()) / 1e6);
                    timer.restart();
                    QStringList sorted = connection::sortedTableNames(names);
                    sortMs.push_back(double(timer.nsecsElapsed()) / 1e6);
                    emptyList();
                    timer.restart();
                    lstTable->setNames(std::move(sorted));
                    fillPaintMs.push_back(untilLaidOutPaint(timer));
                    break;
                }
                case 1: {
                    const BsqldbTimes b =
                        timeBsqldb(address, user, password, QStringLiteral("many"), catalogSql);
                    if (b.statementMs < 0) {
                        std::fprintf(stderr, "bsqldb failed\n");
                        return 1;
                    }
                    bsqldbLogin.push_back(b.loginMs);
                    bsqldbList.push_back(b.statementMs);
                    break;
                }
                default:
                    bareList.push_back(timeBareLoop(port, user, password, QStringLiteral("many"),
                                                    QString::fromLatin1(catalogSql)));
                }
            }
            std::printf("  round %d: tool %.1f ms (alone: catalog %.1f, sort %.1f, fill to "
                        "painted %.1f); bsqldb after login %.1f ms; bare loop %.1f ms\n",
                        i + 1, paintedMs.back(), catalogMs.back(), sortMs.back(),
                        fillPaintMs.back(), bsqldbList.back(), bareList.back());
        }
        conn->disconnect();
    } catch (const db::DbError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    server.terminate();
    server.waitForFinished(10000);

    const double painted = bench::median(paintedMs);
    const double filled = bench::median(filledMs);
    const double catalog = bench::median(catalogMs);
    const double sort = bench::median(sortMs);
    const double fillPaint = bench::median(fillPaintMs);
    const double theirs = bench::median(bsqldbList);
    const double bare = bench::median(bareList);
    std::printf("\n%lld tables, medians of %d interleaved rounds\n", static_cast<long long>(listed),
                runs);
    std::printf("  tool: catalog, sort, fill, layout, paint %.1f ms (the login's epilogue, then "
                "the event loop to the list painted; the epilogue returned at %.1f ms)\n",
                painted, filled);
    std::printf("  tool, each step alone: catalog read     %.1f ms\n", catalog);
    std::printf("                         sort             %.1f ms\n", sort);
    std::printf("                         fill to painted  %.1f ms (the names into the list, "
                "its layout and paint)\n",
                fillPaint);
    std::printf("  bsqldb: start and login (select 1)      %.1f ms\n", bench::median(bsqldbLogin));
    std::printf("  bsqldb sp_tables after login            %.1f ms (logged in; to its exit)\n",
                theirs);
    std::printf("  bare DB-Library loop, sp_tables         %.1f ms (dbsqlexec to last row)\n",
                bare);
    if (bare > 0) {
        std::printf("  ratio tool / bare loop                  %.2fx\n", painted / bare);
    }
    if (theirs > 0) {
        const double whole = painted / theirs;
        const double own = (sort + fillPaint) / theirs;
        std::printf("  ratio tool / bsqldb after login         %.2fx  (goal <= 0.5: %s)\n", whole,
                    whole <= 0.5 ? "met" : "NOT met");
        std::printf("  ratio sort + fill to painted / bsqldb after login  %.2fx  (the list's "
                    "own part, the catalog read left out; goal <= 0.5: %s)\n",
                    own, own <= 0.5 ? "met" : "NOT met");
    }
    std::printf("\nafter: %s\n", qPrintable(bench::machineLoad()));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Figures appear as they are measured, also when the output goes to a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption tables(QStringLiteral("tables"), QStringLiteral("Tables to list."),
                              QStringLiteral("N"), QStringLiteral("100000"));
    QCommandLineOption runs(QStringLiteral("runs"), QStringLiteral("Runs of each figure."),
                            QStringLiteral("N"), QStringLiteral("5"));
    QCommandLineOption only(QStringLiteral("only"),
                            QStringLiteral("One figure alone: start (to the first paint) or "
                                           "list (the table list)."),
                            QStringLiteral("PART"));
    parser.addOption(tables);
    parser.addOption(runs);
    parser.addOption(only);
    parser.process(app);
    const int runCount = std::max(1, parser.value(runs).toInt());
    const QString part = parser.value(only);
    if (!part.isEmpty() && part != QLatin1String("start") && part != QLatin1String("list")) {
        std::fprintf(stderr, "--only takes start or list\n");
        return 2;
    }

    std::printf("dblib_login: %s\n", qPrintable(bench::machineLoad()));
    if (part == QLatin1String("list")) {
        return listTables(std::max(1, parser.value(tables).toInt()), runCount);
    }
    // Start to first paint: mssql-probe itself beside a hello-world Widgets program built
    // with it, rounds interleaved.
    std::vector<double> probeMs;
    std::vector<double> helloMs;
    bool sybdbLoaded = false;
    for (int i = 0; i < runCount; ++i) {
        const Painted probe = startToFirstPaint(QStringLiteral(PROBE_MSSQL_PROBE));
        const Painted hello = startToFirstPaint(QStringLiteral(PROBE_HELLO_WIDGETS));
        if (probe.ms < 0 || hello.ms < 0) {
            std::fprintf(stderr, "no first paint seen (Qt's painting log)\n");
            return 1;
        }
        probeMs.push_back(probe.ms);
        helloMs.push_back(hello.ms);
        sybdbLoaded = sybdbLoaded || probe.sybdbLoaded;
    }
    const double probeStart = bench::median(probeMs);
    const double helloStart = bench::median(helloMs);
    std::printf("\nstart to first paint, medians of %d interleaved rounds\n", runCount);
    std::printf("  mssql-probe            %.1f ms\n", probeStart);
    std::printf("  hello-world Widgets    %.1f ms\n", helloStart);
    std::printf("  ratio                  %.2fx  (goal <= 1.3: %s)\n", probeStart / helloStart,
                probeStart <= 1.3 * helloStart ? "met" : "NOT met");
    std::printf("  libsybdb in mssql-probe's /proc/PID/maps at its first paint, before any "
                "login: %s\n",
                sybdbLoaded ? "yes (wrong)" : "no");
    if (part == QLatin1String("start")) {
        std::printf("\nafter: %s\n", qPrintable(bench::machineLoad()));
        return 0;
    }

    return listTables(std::max(1, parser.value(tables).toInt()), runCount);
}
