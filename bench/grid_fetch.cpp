// grid_fetch: how fast the table browser's grid gets its rows, beside FreeTDS bsqldb on the
// same rows of the same server in the same run. It prints figures; it passes or fails
// nothing.
//
//   - first rows: a table of 10,000,000 rows shown with limit 0, from the click on "Show"
//     to the grid painted with its first rows; bsqldb from its start to its first row
//     (and, for scale, to the first row of "select 1").
//   - full fetch: a table of 1,000,000 rows of 5 columns read to the end through the
//     grid's model, as scrolling to the bottom would; rows per second and the resident
//     memory it took, against bsqldb -o /dev/null and against 1.5 times the raw data plus
//     8 bytes a cell.
//
// grid_fetch [--first-rows N] [--full-rows N] [--runs N] [--screenshot FILE.png]

#include "app/application.h"
#include "ui/error_report.h"
#include "app/unit1.h"
#include "db/connection.h"
#include "grid/data_source.h"
#include "grid/db_grid.h"
#include "db/query.h"

#include <QAbstractButton>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <limits>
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

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : -1;
}

double mib(qint64 bytes)
{
    return double(bytes) / (1024.0 * 1024.0);
}

struct Bench
{
    QString serverProgram;
    QString makeBigTable;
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

    QProcessEnvironment bsqldbEnvironment(const QString &tdsVersion) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("FREETDSCONF"), conf);
        env.insert(QStringLiteral("TDSVER"), tdsVersion);
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        env.remove(QStringLiteral("TDSDUMP"));
        return env;
    }

    QStringList bsqldbArguments() const
    {
        return {QStringLiteral("-S"), QStringLiteral("127.0.0.1:%1").arg(port),
                QStringLiteral("-U"), user,
                QStringLiteral("-P"), password,
                QStringLiteral("-D"), QStringLiteral("bench")};
    }

    // Milliseconds from bsqldb's start to the first row it prints. bsqldb writes the
    // column headers to stderr and the rows to stdout, line buffered here so that a row
    // shows when bsqldb writes it.
    double bsqldbFirstRow(const QString &sql, const QString &tdsVersion)
    {
        QProcess bsqldb;
        bsqldb.setProcessEnvironment(bsqldbEnvironment(tdsVersion));
        QElapsedTimer timer;
        timer.start();
        bsqldb.start(QStringLiteral("stdbuf"),
                     QStringList{QStringLiteral("-oL"), QStringLiteral("bsqldb")} +
                         bsqldbArguments());
        bsqldb.write((sql + QLatin1Char('\n')).toUtf8());
        bsqldb.closeWriteChannel();
        double firstRow = -1;
        while (firstRow < 0) {
            if (bsqldb.canReadLine() || bsqldb.waitForReadyRead(30000)) {
                if (bsqldb.canReadLine()) {
                    firstRow = double(timer.nsecsElapsed()) / 1e6;
                }
            } else {
                break;
            }
        }
        bsqldb.kill();
        bsqldb.waitForFinished();
        if (firstRow < 0) {
            die(QStringLiteral("bsqldb printed no row: ") +
                QString::fromLocal8Bit(bsqldb.readAllStandardError()));
        }
        return firstRow;
    }

    // Seconds bsqldb takes for the whole result, rows to /dev/null.
    double bsqldbFull(const QString &sql, const QString &tdsVersion)
    {
        QProcess bsqldb;
        bsqldb.setProcessEnvironment(bsqldbEnvironment(tdsVersion));
        QElapsedTimer timer;
        timer.start();
        bsqldb.start(QStringLiteral("bsqldb"),
                     bsqldbArguments() << QStringLiteral("-o") << QStringLiteral("/dev/null"));
        bsqldb.write((sql + QLatin1Char('\n')).toUtf8());
        bsqldb.closeWriteChannel();
        bsqldb.waitForFinished(-1);
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        const QString err = QString::fromLocal8Bit(bsqldb.readAllStandardError());
        if (bsqldb.exitCode() != 0 || !err.contains(QStringLiteral("rows affected"))) {
            die(QStringLiteral("bsqldb failed: ") + err.right(500));
        }
        return seconds;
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

    void select(const QString &table, int limit)
    {
        auto *list = part<QListWidget>(form, "lstTable");
        const QList<QListWidgetItem *> items = list->findItems(table, Qt::MatchExactly);
        if (items.isEmpty()) {
            die(QStringLiteral("no table ") + table);
        }
        list->setCurrentItem(items.first());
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

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    Application app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const qint64 firstRows =
        argument(args, QStringLiteral("--first-rows"), QStringLiteral("10000000")).toLongLong();
    const qint64 fullRows =
        argument(args, QStringLiteral("--full-rows"), QStringLiteral("1000000")).toLongLong();
    const int runs = argument(args, QStringLiteral("--runs"), QStringLiteral("3")).toInt();
    const QString screenshot = argument(args, QStringLiteral("--screenshot"), QString());

    QTemporaryDir work;
    workDir = &work;
    Bench bench;
    bench.serverProgram =
        argument(args, QStringLiteral("--server"), QStringLiteral(PROBE_TDS_TEST_SERVER));
    bench.makeBigTable =
        argument(args, QStringLiteral("--make-big-table"), QStringLiteral(PROBE_MAKE_BIG_TABLE));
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
    // The tool reads the same client configuration as bsqldb.
    qputenv("FREETDSCONF", bench.conf.toLocal8Bit());

    const QString firstTable = QStringLiteral("big%1").arg(firstRows);
    const QString fullTable = QStringLiteral("full%1").arg(fullRows);
    bench.makeTable(firstTable, firstRows);
    bench.makeTable(fullTable, fullRows);
    bench.startServer(!screenshot.isEmpty());
    out << "server on 127.0.0.1:" << bench.port << ", " << runs << " run(s) each, best shown"
        << Qt::endl;

    Window window;
    window.form.resize(1016, 582);
    window.form.show();
    window.login(bench, QStringLiteral("bench"));

    // First rows.
    const QString firstSql = QStringLiteral("select * from %1").arg(firstTable);
    const QString firstSqlCast =
        QStringLiteral("select id, name, amount, cast(created as datetime) as created, flag "
                       "from %1")
            .arg(firstTable);
    double oursFirst = std::numeric_limits<double>::max();
    double bsqldbFirst72 = oursFirst;
    double bsqldbFirst74 = oursFirst;
    double bsqldbSelect1 = oursFirst;
    for (int run = 0; run < runs; ++run) {
        bsqldbSelect1 = std::min(bsqldbSelect1, bench.bsqldbFirstRow("select 1", "7.4"));
        bsqldbFirst72 = std::min(bsqldbFirst72, bench.bsqldbFirstRow(firstSql, "7.2"));
        bsqldbFirst74 = std::min(bsqldbFirst74, bench.bsqldbFirstRow(firstSqlCast, "7.4"));

        window.select(firstTable, 0);
        QElapsedTimer timer;
        timer.start();
        window.show();
        const QPixmap painted = window.grid1()->grab();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (window.source1()->rowCount() == 0 || painted.isNull()) {
            die(QStringLiteral("the grid shows no rows"));
        }
        oursFirst = std::min(oursFirst, ms);
        window.query1()->close();
    }
    out << "\nfirst rows of " << firstRows << " (limit 0)\n"
        << "  grid, click to first rows painted     " << QString::number(oursFirst, 'f', 1)
        << " ms\n"
        << "  bsqldb TDS 7.2, start to first row    " << QString::number(bsqldbFirst72, 'f', 1)
        << " ms  (" << firstSql << ")\n"
        << "  bsqldb TDS 7.4, start to first row    " << QString::number(bsqldbFirst74, 'f', 1)
        << " ms  (datetime2 cast to datetime)\n"
        << "  bsqldb, start to the row of select 1  " << QString::number(bsqldbSelect1, 'f', 1)
        << " ms  (its start and login alone)\n"
        << "  goal: grid <= bsqldb + 100 ms: "
        << (oursFirst <= std::min(bsqldbFirst72, bsqldbFirst74) + 100 ? "met" : "NOT met")
        << Qt::endl;

    // Full fetch.
    const QString fullSql = QStringLiteral("select * from %1").arg(fullTable);
    const QString fullSqlCast =
        QStringLiteral("select id, name, amount, cast(created as datetime) as created, flag "
                       "from %1")
            .arg(fullTable);
    double oursFull = std::numeric_limits<double>::max();
    double bsqldbFull72 = oursFull;
    double bsqldbFull74 = oursFull;
    qint64 memory = 0;
    qint64 storeBytes = 0;
    qint64 raw = 0;
    qint64 cells = 0;
    for (int run = 0; run < runs; ++run) {
        bsqldbFull72 = std::min(bsqldbFull72, bench.bsqldbFull(fullSql, "7.2"));
        bsqldbFull74 = std::min(bsqldbFull74, bench.bsqldbFull(fullSqlCast, "7.4"));

        window.select(fullTable, 0);
        const qint64 before = residentBytes();
        QElapsedTimer timer;
        timer.start();
        window.show();
        grid::DataSource *model = window.source1();
        while (model->canFetchMore(QModelIndex())) {
            model->fetchMore(QModelIndex());
        }
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        if (model->rowCount() != fullRows) {
            die(QStringLiteral("the grid has %1 rows").arg(model->rowCount()));
        }
        oursFull = std::min(oursFull, seconds);
        if (run == 0) {
            memory = residentBytes() - before;
            const db::RowStore &store = window.query1()->store();
            storeBytes = store.bytesUsed();
            for (qsizetype r = 0; r < store.rowCount(); ++r) {
                for (int c = 0; c < store.columnCount(); ++c) {
                    raw += store.cell(r, c).size;
                }
            }
            cells = store.rowCount() * store.columnCount();
        }
        window.query1()->close();
    }
    const double budget = 1.5 * double(raw) + 8.0 * double(cells);
    const double bsqldbBest = std::min(bsqldbFull72, bsqldbFull74);
    out << "\nfull fetch of " << fullRows << " rows, 5 columns\n"
        << "  grid model                " << QString::number(double(fullRows) / oursFull, 'f', 0)
        << " rows/s  (" << QString::number(oursFull, 'f', 2) << " s)\n"
        << "  bsqldb -o /dev/null 7.2   "
        << QString::number(double(fullRows) / bsqldbFull72, 'f', 0) << " rows/s  ("
        << QString::number(bsqldbFull72, 'f', 2) << " s, login included)\n"
        << "  bsqldb -o /dev/null 7.4   "
        << QString::number(double(fullRows) / bsqldbFull74, 'f', 0) << " rows/s  ("
        << QString::number(bsqldbFull74, 'f', 2) << " s, datetime2 cast, login included)\n"
        << "  ratio grid / best bsqldb  " << QString::number(bsqldbBest / oursFull, 'f', 2)
        << "x  (goal >= 1.0)\n"
        << "  resident memory taken     " << QString::number(mib(memory), 'f', 1) << " MiB\n"
        << "  row store                 " << QString::number(mib(storeBytes), 'f', 1) << " MiB\n"
        << "  raw data                  " << QString::number(mib(raw), 'f', 1) << " MiB in "
        << cells << " cells (the cells' own bytes: int 4, float 8, date and time 8, bit 1, "
        << "text as UTF-8)\n"
        << "  budget 1.5 x raw + 8/cell " << QString::number(budget / 1048576.0, 'f', 1)
        << " MiB: " << (double(memory) <= budget ? "met" : "NOT met") << Qt::endl;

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
    bench.server.terminate();
    bench.server.waitForFinished(15000);
    runningServer = nullptr;
    workDir = nullptr;
    return 0;
}
