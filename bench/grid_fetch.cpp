// grid_fetch: how fast the table browser's grid gets its rows on the path a user takes,
// beside the fastest a DB-Library client can do on this machine (dblib_fetch_loop, a bare C
// loop over dbnextrow and dbdata, built with the benchmarks), on the same rows of the same
// server at the same TDS version, in interleaved rounds (five unless told); each round's
// figures are printed, then the medians and the worst round with the machine's load and the
// goals beside them. It passes or fails nothing.
// The full fetch runs twice through the window: logged in on the FreeTDS page (DB-Library)
// and on the "Ado" page with an ODBC connection string (unixODBC and FreeTDS's ODBC
// driver); the ODBC side's anchor is odbc_fetch_loop, a bare SQLFetch loop over a bound row
// array of the tool's driver's block size, on the same connection string and statement.
//
//   - first rows of a 10,000,000-row table, limit 0: from the click on "Show" to the grid
//     painted with its first rows, each round in a fresh process (its first Show); the
//     bare loop's time from dbsqlexec to its first row.
//   - full fetch (1,000,000 and 10,000,000 rows, 5 columns): "Show", then Ctrl+End through
//     the real window and event loop to the last row painted; rows per second beside the
//     bare loop's, and the longest the window was still (no event handled); on each login.
//   - memory: resident size after the fetch, its peak, and after the result is closed,
//     against the raw data plus 8 bytes a cell and the size before "Show".
//
// grid_fetch [--first-rows N] [--full-rows N,N] [--rounds N] [--screenshot FILE.png]

#include "app/application.h"
#include "app/unit1.h"
#include "bench/bench_common.h"
#include "data_pages/table_browser.h"
#include "db/connection.h"
#include "db/odbc/connection_string.h"
#include "db/odbc/odbc_result_stream.h"
#include "db/query.h"
#include "grid/data_source.h"
#include "grid/db_grid.h"
#include "ui/error_report.h"
#include "ui/table_list.h"

#include <QAbstractButton>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProcess>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <unistd.h>

namespace {

QTextStream out(stdout);

// The server and the data of the run, stopped and removed on the way out whatever the way:
// the tables take hundreds of megabytes.
QProcess *runningServer = nullptr;
QTemporaryDir *workDir = nullptr;

template <typename T = QWidget> T *part(const QWidget &form, const char *name)
{
    T *w = form.findChild<T *>(QString::fromLatin1(name));
    if (w == nullptr) {
        qFatal("no %s named %s", T::staticMetaObject.className(), name);
    }
    return w;
}

[[noreturn]] void die(const QString &why)
{
    out << "grid_fetch: " << why << Qt::endl;
    if (runningServer != nullptr) {
        runningServer->kill();
        runningServer->waitForFinished(5000);
    }
    if (workDir != nullptr) {
        workDir->remove();
    }
    std::exit(1);
}

struct Bench
{
    QString serverProgram;
    QString makeBigTable;
    QString bareLoopProgram;
    QString odbcLoopProgram;
    QString dataDir;
    QString conf;
    QString user = QStringLiteral("bench");
    QString password;
    QProcess server;
    int port = 0;

    void makeTable(const QString &table, qint64 rows)
    {
        QElapsedTimer timer;
        timer.start();
        QProcess make;
        make.start(makeBigTable, {QStringLiteral("--data"), dataDir, QStringLiteral("--db"),
                                  QStringLiteral("bench"), QStringLiteral("--table"), table,
                                  QStringLiteral("--rows"), QString::number(rows)});
        if (!make.waitForFinished(-1) || make.exitCode() != 0) {
            die(QStringLiteral("make-big-table failed: ") +
                QString::fromLocal8Bit(make.readAllStandardError()));
        }
        out << "table " << table << ": " << rows << " rows built in "
            << QString::number(double(timer.elapsed()) / 1000.0, 'f', 1) << " s" << Qt::endl;
    }

    void startServer(bool sample)
    {
        QStringList args{QStringLiteral("--port"),   QStringLiteral("0"),
                         QStringLiteral("--data"),   dataDir,
                         QStringLiteral("--logins"), dataDir + "/../logins"};
        if (sample) {
            args << QStringLiteral("--sample");
        }
        server.setProcessChannelMode(QProcess::MergedChannels);
        server.start(serverProgram, args);
        runningServer = &server;
        const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
        QByteArray seen;
        QElapsedTimer timer;
        timer.start();
        while (port == 0 && timer.elapsed() < 300000) {
            if (!server.waitForReadyRead(1000) && server.state() == QProcess::NotRunning) {
                die(QStringLiteral("tds-test-server ended: ") + QString::fromLocal8Bit(seen));
            }
            seen += server.readAll();
            const QRegularExpressionMatch m = listening.match(QString::fromLocal8Bit(seen));
            if (m.hasMatch()) {
                port = m.captured(1).toInt();
            }
        }
        if (port == 0) {
            die(QStringLiteral("tds-test-server did not start"));
        }
    }

    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("FREETDSCONF"), conf);
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        env.remove(QStringLiteral("TDSVER"));
        env.remove(QStringLiteral("TDSDUMP"));
        return env;
    }

    struct Bare
    {
        qint64 rows = 0;
        double firstRowMs = 0;
        double totalMs = 0;
        int tds = 0;
        double cpuMs = 0;
    };

    // The bare C loop on one statement, over the same client configuration as the tool.
    Bare bareLoop(const QString &sql)
    {
        QProcess loop;
        loop.setProcessEnvironment(clientEnvironment());
        loop.start(bareLoopProgram, {QStringLiteral("127.0.0.1"), QString::number(port), user,
                                     QStringLiteral("bench"), sql});
        loop.write((password + QLatin1Char('\n')).toUtf8());
        loop.closeWriteChannel();
        loop.waitForFinished(-1);
        const QString line = QString::fromLatin1(loop.readAllStandardOutput()).trimmed();
        const QRegularExpression form(QStringLiteral(
            "rows=(\\d+) first_row_ms=([0-9.]+) total_ms=([0-9.]+) tds=(\\d+) cpu_ms=([0-9.]+)"));
        const QRegularExpressionMatch m = form.match(line);
        if (loop.exitCode() != 0 || !m.hasMatch()) {
            die(QStringLiteral("dblib_fetch_loop failed: ") + line + QLatin1Char(' ') +
                QString::fromLocal8Bit(loop.readAllStandardError()));
        }
        return {m.captured(1).toLongLong(), m.captured(2).toDouble(), m.captured(3).toDouble(),
                m.captured(4).toInt(), m.captured(5).toDouble()};
    }

    // What the window's "Ado" page and the bare SQLFetch loop both connect with.
    QString odbcTemplate() const
    {
        return QStringLiteral("Driver=%1;Server=$SRV$;Port=%2;Database=$DB$;UID=$USR$;PWD=$PWD$;")
            .arg(db::odbc::freeTdsDriver())
            .arg(port);
    }

    struct OdbcBare
    {
        qint64 rows = 0;
        double totalMs = 0;
        QString tds;
    };

    // The bare SQLFetch loop on one statement with a row array of `block` rows: ms from
    // SQLExecDirect to the last row. The connection string, which holds the password,
    // goes on its standard input.
    OdbcBare odbcLoop(const QString &sql, qulonglong block)
    {
        QString connect = odbcTemplate();
        connect.replace(QStringLiteral("$SRV$"), QStringLiteral("127.0.0.1"))
            .replace(QStringLiteral("$DB$"), QStringLiteral("bench"))
            .replace(QStringLiteral("$USR$"), user)
            .replace(QStringLiteral("$PWD$"), password);
        QProcess loop;
        QProcessEnvironment env = clientEnvironment();
        env.remove(QStringLiteral("PROBE_ODBC_CONNECT"));
        loop.setProcessEnvironment(env);
        loop.start(odbcLoopProgram, {sql, QString::number(block)});
        loop.write((connect + QLatin1Char('\n')).toUtf8());
        loop.closeWriteChannel();
        loop.waitForFinished(-1);
        const QString line = QString::fromLatin1(loop.readAllStandardOutput()).trimmed();
        const QRegularExpressionMatch m =
            QRegularExpression(
                QStringLiteral("rows (\\d+) seconds ([0-9.]+) maxrss \\d+ tds (\\S+)"))
                .match(line);
        if (loop.exitCode() != 0 || !m.hasMatch()) {
            die(QStringLiteral("odbc_fetch_loop failed: ") + line + QLatin1Char(' ') +
                QString::fromLocal8Bit(loop.readAllStandardError()));
        }
        return {m.captured(1).toLongLong(), m.captured(2).toDouble() * 1000, m.captured(3)};
    }
};

struct Window
{
    TForm1 form;

    void login(const Bench &bench, const QString &database)
    {
        part<QTabWidget>(form, "pgConn")->setCurrentWidget(part(form, "tabTds"));
        part<QLineEdit>(form, "edTdsHost")->setText(QStringLiteral("127.0.0.1"));
        part<QLineEdit>(form, "edTdsPort")->setText(QString::number(bench.port));
        part<QLineEdit>(form, "edTdsDb")->setText(database);
        part<QLineEdit>(form, "edTdsUsr")->setText(bench.user);
        part<QLineEdit>(form, "edTdsPwd")->setText(bench.password);
        part<QAbstractButton>(form, "btnTdsConn")->click();
        if (part<QLabel>(form, "lbTdsError")->text() != QLatin1String("IO")) {
            die(QStringLiteral("login failed: ") + part<QLabel>(form, "lbTdsError")->text());
        }
    }

    // The "Ado" page with the third template: FreeTDS's ODBC driver through unixODBC.
    void loginOdbc(const Bench &bench)
    {
        part<QTabWidget>(form, "pgConn")->setCurrentWidget(part(form, "tabAdo"));
        part<QRadioButton>(form, "rbAdoConn3")->setChecked(true);
        part<QLineEdit>(form, "edAdoConn3")->setText(bench.odbcTemplate());
        part<QLineEdit>(form, "edAdoHost")->setText(QStringLiteral("127.0.0.1"));
        part<QLineEdit>(form, "edAdoDb")->setText(QStringLiteral("bench"));
        part<QLineEdit>(form, "edAdoUsr")->setText(bench.user);
        part<QLineEdit>(form, "edAdoPwd")->setText(bench.password);
        part<QAbstractButton>(form, "btnAdoConn")->click();
        if (!form.findChild<db::Connection *>(QStringLiteral("conn"))->connected()) {
            die(QStringLiteral("ODBC login failed: ") + part<QLabel>(form, "lbAdoError")->text());
        }
    }

    // The row array the window's ODBC driver reads this table's rows with.
    qulonglong odbcBlock(const QString &table)
    {
        std::unique_ptr<db::ResultStream> results =
            form.findChild<db::Connection *>(QStringLiteral("conn"))
                ->execute(datapages::tableStatement(table, 0));
        auto *odbc = dynamic_cast<db::odbc::OdbcResultStream *>(results.get());
        if (odbc == nullptr || !results->nextResult()) {
            die(QStringLiteral("the window's connection is not on the ODBC driver"));
        }
        return odbc->blockSize();
    }

    void select(const QString &table, int limit)
    {
        auto *list = part<ui::TableList>(form, "lstTable");
        const qsizetype row = list->names().indexOf(table);
        if (row < 0) {
            die(QStringLiteral("no table ") + table);
        }
        list->setCurrentIndex(list->model()->index(int(row), 0));
        part<QSpinBox>(form, "SpinEdit1")->setValue(limit);
    }

    void show() { part<QAbstractButton>(form, "btnTblShow")->click(); }

    db::Query *query1() const { return form.findChild<db::Query *>(QStringLiteral("query1")); }
    grid::DataSource *source1() const
    {
        return form.findChild<grid::DataSource *>(QStringLiteral("DataSource1"));
    }
    grid::DbGrid *grid1() const { return part<grid::DbGrid>(form, "DBGrid1"); }
};

QString argument(const QStringList &args, const QString &name, const QString &fallback)
{
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args[at + 1] : fallback;
}

// Runs the event loop until done() holds; returns the longest stretch, in ms, in which the
// loop handled nothing (a 2 ms timer did not fire), the window's stillness.
template <typename Done> double runUntil(Done done)
{
    QElapsedTimer gap;
    gap.start();
    double longest = 0;
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(2);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        longest = std::max(longest, double(gap.nsecsElapsed()) / 1e6);
        gap.restart();
        if (done()) {
            loop.quit();
        }
    });
    tick.start();
    loop.exec();
    return longest;
}

void sendKey(QWidget *to, int key, Qt::KeyboardModifiers modifiers)
{
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(to, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(to, &release);
}

// The child of a first-rows round: a fresh process logs in, then one "Show" of the table
// with limit 0, timed from the click to the grid painted. The login comes on stdin.
int firstShowChild(const QStringList &args)
{
    QTextStream in(stdin);
    Bench bench;
    bench.port = argument(args, QStringLiteral("--port"), QString()).toInt();
    bench.user = in.readLine();
    bench.password = in.readLine();
    const QString table = argument(args, QStringLiteral("--table"), QString());
    Window window;
    window.form.resize(1016, 582);
    window.form.show();
    QApplication::processEvents();
    window.login(bench, QStringLiteral("bench"));
    window.select(table, 0);
    QApplication::processEvents();
    QElapsedTimer clock;
    clock.start();
    window.show();
    window.grid1()->repaint();
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    if (window.source1()->rowCount() == 0) {
        die(QStringLiteral("the grid shows no rows"));
    }
    out << "first_show_ms=" << QString::number(ms, 'f', 3) << Qt::endl;
    window.query1()->close();
    return 0;
}

struct FullRound
{
    double ms = 0;
    double cpuMs = 0; // the processor time the tool's process took over the same span
    double stillMs = 0;
    double stillShowMs = 0; // the click on "Show" alone
    qint64 before = 0;
    qint64 after = 0;
    qint64 peak = 0;
    qint64 closed = 0;
    qint64 raw = 0;
    qint64 cells = 0;
};

double processCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// "Show" with limit 0, then Ctrl+End, to the last row painted, all through the window.
FullRound fullRound(Window &window, const QString &table, qint64 rows, bool measureRaw)
{
    FullRound round;
    window.select(table, 0);
    QApplication::processEvents();
    round.before = bench::statusBytes("VmRSS");
    bench::resetPeak();
    grid::DbGrid *grid = window.grid1();
    QElapsedTimer clock;
    clock.start();
    const double cpuStart = processCpuMs();
    double stillShow = 0;
    {
        // The click itself blocks until the first rows are there: that stillness counts.
        QElapsedTimer show;
        show.start();
        window.show();
        stillShow = double(show.nsecsElapsed()) / 1e6;
    }
    grid->setFocus(Qt::OtherFocusReason);
    grid->setCurrentIndex(grid->model()->index(0, 0));
    sendKey(grid, Qt::Key_End, Qt::ControlModifier);
    const double still = runUntil([grid] { return !grid->isReadingToEnd(); });
    grid->repaint();
    round.ms = double(clock.nsecsElapsed()) / 1e6;
    round.cpuMs = processCpuMs() - cpuStart;
    round.stillMs = std::max(still, stillShow);
    round.stillShowMs = stillShow;
    if (window.source1()->rowCount() != rows) {
        die(QStringLiteral("the grid has %1 rows, not %2")
                .arg(window.source1()->rowCount())
                .arg(rows));
    }
    if (grid->currentIndex().row() != rows - 1) {
        die(QStringLiteral("Ctrl+End did not reach the last row"));
    }
    round.after = bench::statusBytes("VmRSS");
    round.peak = bench::statusBytes("VmHWM");
    if (measureRaw) {
        const db::RowStore &store = window.query1()->store();
        for (qsizetype r = 0; r < store.rowCount(); ++r) {
            for (int c = 0; c < store.columnCount(); ++c) {
                round.raw += store.cell(r, c).size;
            }
        }
        round.cells = store.rowCount() * store.columnCount();
    }
    window.query1()->close();
    QApplication::processEvents();
    round.closed = bench::statusBytes("VmRSS");
    return round;
}

QString fixed(double value, int decimals = 1)
{
    return QString::number(value, 'f', decimals);
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    Application app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.contains(QStringLiteral("--first-show-child"))) {
        return firstShowChild(args);
    }
    const qint64 firstRows =
        argument(args, QStringLiteral("--first-rows"), QStringLiteral("10000000")).toLongLong();
    QList<qint64> fullRows;
    for (const QString &n :
         argument(args, QStringLiteral("--full-rows"), QStringLiteral("1000000,10000000"))
             .split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        fullRows << n.toLongLong();
    }
    const int rounds =
        std::max(1, argument(args, QStringLiteral("--rounds"), QStringLiteral("5")).toInt());
    const QString screenshot = argument(args, QStringLiteral("--screenshot"), QString());
    // For a profiler: only the DB-Library window's full fetches, no anchors, no first rows.
    const bool toolOnly = args.contains(QStringLiteral("--tool-only"));

    out << "grid_fetch: " << bench::machineLoad() << Qt::endl;
    QTemporaryDir work;
    workDir = &work;
    Bench bench;
    bench.serverProgram =
        argument(args, QStringLiteral("--server"), QStringLiteral(PROBE_TDS_TEST_SERVER));
    bench.makeBigTable =
        argument(args, QStringLiteral("--make-big-table"), QStringLiteral(PROBE_MAKE_BIG_TABLE));
    bench.bareLoopProgram =
        argument(args, QStringLiteral("--bare-loop"), QStringLiteral(PROBE_DBLIB_FETCH_LOOP));
    bench.odbcLoopProgram =
        argument(args, QStringLiteral("--odbc-loop"), QStringLiteral(PROBE_ODBC_FETCH_LOOP));
    bench.dataDir = work.filePath(QStringLiteral("data"));
    QDir().mkpath(bench.dataDir);
    bench.password = QString::number(QRandomGenerator::system()->generate64(), 36);
    {
        QFile logins(work.filePath(QStringLiteral("logins")));
        logins.open(QIODevice::WriteOnly);
        logins.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        logins.write((bench.user + QLatin1Char(':') + bench.password + QLatin1Char('\n')).toUtf8());
    }
    bench.conf = work.filePath(QStringLiteral("freetds.conf"));
    {
        QFile conf(bench.conf);
        conf.open(QIODevice::WriteOnly);
        conf.write("[global]\n\ttds version = auto\n\tclient charset = UTF-8\n");
    }
    // The tool reads the same client configuration as the bare loop: same TDS version.
    qputenv("FREETDSCONF", bench.conf.toLocal8Bit());
    qunsetenv("TDSVER");

    auto tableFor = [](qint64 rows) { return QStringLiteral("big%1").arg(rows); };
    QList<qint64> sizes{firstRows};
    for (qint64 n : fullRows) {
        if (!sizes.contains(n)) {
            sizes << n;
        }
    }
    for (qint64 n : sizes) {
        bench.makeTable(tableFor(n), n);
    }
    bench.startServer(!screenshot.isEmpty());
    out << "server on 127.0.0.1:" << bench.port << ", " << rounds
        << " interleaved round(s): each round, the medians and the worst shown" << Qt::endl;

    Window window;
    window.form.resize(1016, 582);
    window.form.show();
    QApplication::processEvents();
    window.login(bench, QStringLiteral("bench"));
    // The connection-string login in a second window of the same process.
    Window odbcWindow;
    odbcWindow.form.resize(1016, 582);
    odbcWindow.form.show();
    QApplication::processEvents();
    odbcWindow.loginOdbc(bench);
    std::map<qint64, qulonglong> odbcBlock;
    for (qint64 n : fullRows) {
        odbcBlock[n] = odbcWindow.odbcBlock(tableFor(n));
    }

    std::vector<double> bareFirst;
    std::vector<double> toolFirst;
    std::map<qint64, std::vector<double>> bareFull;
    std::map<qint64, std::vector<double>> toolFull;
    std::map<qint64, std::vector<double>> bareCpu;
    std::map<qint64, std::vector<double>> toolCpu;
    std::map<qint64, std::vector<double>> toolStill;
    std::map<qint64, std::vector<double>> toolStillShow;
    std::map<qint64, FullRound> memory;
    std::map<qint64, std::vector<double>> odbcBareFull;
    std::map<qint64, std::vector<double>> odbcToolFull;
    std::map<qint64, std::vector<double>> odbcToolStill;
    std::map<qint64, FullRound> odbcMemory;
    QString odbcTds;
    int tds = 0;
    const QString firstTable = tableFor(firstRows);
    for (int round = 0; round < rounds; ++round) {
        if (toolOnly) {
            for (qint64 n : fullRows) {
                const FullRound r = fullRound(window, tableFor(n), n, round == 0);
                out << "tool only: " << n << " rows in " << fixed(r.ms) << " ms (Show "
                    << fixed(r.stillShowMs) << " ms, cpu " << fixed(r.cpuMs) << " ms, "
                    << fixed(r.cpuMs * 1e6 / double(n), 0) << " ns a row), "
                    << fixed(double(n) / r.ms * 1000, 0) << " rows/s" << Qt::endl;
            }
            continue;
        }
        // First rows: the bare loop, then a fresh process of the tool.
        const Bench::Bare bare = bench.bareLoop(QStringLiteral("select * from %1").arg(firstTable));
        bareFirst.push_back(bare.firstRowMs);
        tds = bare.tds;
        {
            QProcess child;
            child.setProcessEnvironment(bench.clientEnvironment());
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--first-show-child"), QStringLiteral("--port"),
                         QString::number(bench.port), QStringLiteral("--table"), firstTable});
            child.write(
                (bench.user + QLatin1Char('\n') + bench.password + QLatin1Char('\n')).toUtf8());
            child.closeWriteChannel();
            child.waitForFinished(-1);
            const QString line = QString::fromLatin1(child.readAllStandardOutput());
            const QRegularExpressionMatch m =
                QRegularExpression(QStringLiteral("first_show_ms=([0-9.]+)")).match(line);
            if (!m.hasMatch()) {
                die(QStringLiteral("the first-show child failed: ") + line +
                    QString::fromLocal8Bit(child.readAllStandardError()));
            }
            toolFirst.push_back(m.captured(1).toDouble());
        }
        // Full fetches, size by size: each bare loop and each login's window, the order
        // turning each round so that none always runs on a machine the one before left busy.
        for (qint64 n : fullRows) {
            const QString statement = datapages::tableStatement(tableFor(n), 0);
            for (int step = 0; step < 4; ++step) {
                switch ((round + step) % 4) {
                case 0: {
                    const Bench::Bare full = bench.bareLoop(statement);
                    if (full.rows != n) {
                        die(QStringLiteral("the bare loop read %1 rows").arg(full.rows));
                    }
                    bareFull[n].push_back(full.totalMs);
                    bareCpu[n].push_back(full.cpuMs);
                    break;
                }
                case 1: {
                    const FullRound r = fullRound(window, tableFor(n), n, round == 0);
                    toolFull[n].push_back(r.ms);
                    toolCpu[n].push_back(r.cpuMs);
                    toolStill[n].push_back(r.stillMs);
                    toolStillShow[n].push_back(r.stillShowMs);
                    // The first round's figures: the same window, before and after each.
                    if (round == 0) {
                        memory[n] = r;
                    }
                    break;
                }
                case 2: {
                    const Bench::OdbcBare full = bench.odbcLoop(statement, odbcBlock[n]);
                    if (full.rows != n) {
                        die(QStringLiteral("the bare SQLFetch loop read %1 rows").arg(full.rows));
                    }
                    odbcBareFull[n].push_back(full.totalMs);
                    odbcTds = full.tds;
                    break;
                }
                default: {
                    const FullRound r = fullRound(odbcWindow, tableFor(n), n, round == 0);
                    odbcToolFull[n].push_back(r.ms);
                    odbcToolStill[n].push_back(r.stillMs);
                    if (round == 0) {
                        odbcMemory[n] = r;
                    }
                }
                }
            }
        }
    }

    if (toolOnly) {
        bench.server.terminate();
        bench.server.waitForFinished(15000);
        return 0;
    }
    out << "\nTDS version (dbtds() of the bare loop; the tool reads the same freetds.conf): " << tds
        << Qt::endl;
    const double bf = bench::median(bareFirst);
    const double tf = bench::median(toolFirst);
    out << "\nfirst rows of " << firstRows << " rows, limit 0\n"
        << "  tool, click on Show to grid painted, fresh process   " << fixed(tf) << " ms\n"
        << "  bare loop, dbsqlexec to first row                    " << fixed(bf) << " ms\n"
        << "  goal: tool <= bare + 20 ms = " << fixed(bf + 20)
        << " ms: " << (tf <= bf + 20 ? "met" : "NOT met") << Qt::endl;
    for (qint64 n : fullRows) {
        const double b = bench::median(bareFull[n]);
        const double t = bench::median(toolFull[n]);
        const double still = bench::median(toolStill[n]);
        const FullRound &m = memory[n];
        const double ratio = b / t;
        // Each round's tool beside the bare loop of the same round: the machine's load
        // moves both alike, so the round's ratio is steadier than either time.
        std::vector<double> ratios;
        out << "\nfull fetch of " << n << " rows, 5 columns, round by round\n";
        for (size_t r = 0; r < toolFull[n].size() && r < bareFull[n].size(); ++r) {
            ratios.push_back(bareFull[n][r] / toolFull[n][r]);
            out << "  round " << r + 1 << ": tool " << fixed(toolFull[n][r] / 1000, 2)
                << " s, bare loop " << fixed(bareFull[n][r] / 1000, 2) << " s, ratio "
                << fixed(ratios.back(), 2) << "x; processor time a row "
                << fixed(toolCpu[n][r] * 1e6 / double(n), 0) << " / "
                << fixed(bareCpu[n][r] * 1e6 / double(n), 0) << " ns" << Qt::endl;
        }
        const double medianRatio = bench::median(ratios);
        const double worstRatio = *std::min_element(ratios.begin(), ratios.end());
        const double toolNs = bench::median(toolCpu[n]) * 1e6 / double(n);
        const double bareNs = bench::median(bareCpu[n]) * 1e6 / double(n);
        out << "  ratio of the rounds, median / worst         " << fixed(medianRatio, 2) << "x / "
            << fixed(worstRatio, 2)
            << "x  (goals >= 0.9 / >= 0.85: " << (medianRatio >= 0.9 ? "met" : "NOT met") << " / "
            << (worstRatio >= 0.85 ? "met" : "NOT met") << ")\n"
            << "  processor time a row, medians, tool / bare  " << fixed(toolNs, 0) << " / "
            << fixed(bareNs, 0) << " ns = " << fixed(toolNs / bareNs, 2)
            << "x  (goal <= 1.1: " << (toolNs <= 1.1 * bareNs ? "met" : "NOT met") << ")\n";
        out << "\nfull fetch of " << n << " rows, 5 columns, medians\n"
            << "  tool, Show + Ctrl+End to last row painted   " << fixed(double(n) / t * 1000, 0)
            << " rows/s  (" << fixed(t / 1000, 2) << " s)\n"
            << "  bare loop, dbsqlexec to last row            " << fixed(double(n) / b * 1000, 0)
            << " rows/s  (" << fixed(b / 1000, 2) << " s)\n"
            << "  ratio of the medians, tool / bare loop      " << fixed(ratio, 2) << "x\n"
            << "  processor time a row, tool / bare loop      " << fixed(toolNs, 0) << " / "
            << fixed(bareNs, 0) << " ns  (user + system; moves less with the machine's load)\n"
            << "  longest the window was still                " << fixed(still)
            << " ms  (goal <= 100: " << (still <= 100 ? "met" : "NOT met")
            << "; the click on Show alone " << fixed(bench::median(toolStillShow[n])) << " ms)\n";
        const double budget = 1.2 * double(m.raw) + 8.0 * double(m.cells);
        const qint64 peakTaken = m.peak - m.before;
        out << "  resident before Show                        " << fixed(bench::mib(m.before))
            << " MiB\n"
            << "  resident after the fetch                    " << fixed(bench::mib(m.after))
            << " MiB  (+" << fixed(bench::mib(m.after - m.before)) << ")\n"
            << "  resident peak                               " << fixed(bench::mib(m.peak))
            << " MiB  (+" << fixed(bench::mib(peakTaken)) << ")\n"
            << "  resident after close                        " << fixed(bench::mib(m.closed))
            << " MiB  (+" << fixed(bench::mib(m.closed - m.before)) << ")\n"
            << "  raw data                                    " << fixed(bench::mib(m.raw))
            << " MiB in " << m.cells << " cells\n"
            << "  goal: peak taken <= 1.2 x raw + 8 B/cell = " << fixed(budget / 1048576.0)
            << " MiB: " << (double(peakTaken) <= budget ? "met" : "NOT met") << "\n"
            << "  goal: after close within 10% of before: "
            << (double(m.closed) <= 1.1 * double(m.before) ? "met" : "NOT met") << Qt::endl;

        const double ob = bench::median(odbcBareFull[n]);
        const double ot = bench::median(odbcToolFull[n]);
        const double oratio = ob / ot;
        const FullRound &om = odbcMemory[n];
        out << "\nfull fetch of " << n << " rows, 5 columns, on the connection-string login (ODBC, "
            << "TDS " << odbcTds << " as the bare loop's driver reports it)\n"
            << "  tool, Show + Ctrl+End to last row painted   " << fixed(double(n) / ot * 1000, 0)
            << " rows/s  (" << fixed(ot / 1000, 2) << " s)\n"
            << "  bare SQLFetch loop, row array of " << odbcBlock[n]
            << ", SQLExecDirect to last row  " << fixed(double(n) / ob * 1000, 0) << " rows/s  ("
            << fixed(ob / 1000, 2) << " s)\n"
            << "  ratio tool / bare loop                      " << fixed(oratio, 2)
            << "x  (goal >= 0.9: " << (oratio >= 0.9 ? "met" : "NOT met") << ")\n"
            << "  ratio round by round                        ";
        for (size_t r = 0; r < odbcToolFull[n].size() && r < odbcBareFull[n].size(); ++r) {
            out << (r > 0 ? ", " : "") << fixed(odbcBareFull[n][r] / odbcToolFull[n][r], 2) << "x";
        }
        out << "\n"
            << "  longest the window was still                "
            << fixed(bench::median(odbcToolStill[n])) << " ms\n"
            << "  resident peak taken                         "
            << fixed(bench::mib(om.peak - om.before)) << " MiB; after close +"
            << fixed(bench::mib(om.closed - om.before)) << " MiB" << Qt::endl;
    }
    out << "\nafter: " << bench::machineLoad() << Qt::endl;

    if (!screenshot.isEmpty()) {
        window.login(bench, QStringLiteral("sample"));
        window.select(QStringLiteral("customers"), 10);
        window.show();
        QApplication::processEvents();
        if (!window.form.grab().save(screenshot)) {
            die(QStringLiteral("cannot write ") + screenshot);
        }
        out << "\nscreenshot of customers written to " << screenshot << Qt::endl;
    }

    window.form.close();
    odbcWindow.form.close();
    bench.server.terminate();
    bench.server.waitForFinished(15000);
    runningServer = nullptr;
    workDir = nullptr;
    return 0;
}
