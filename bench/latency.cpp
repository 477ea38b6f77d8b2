// Prints what the window's login, Show and post cost over a network with latency, played
// by the project's own proxy in front of the test server (round trip 0, 20 and 50 ms):
//   - each round trip of the "FreeTDS" page's login, named by its phase (PRELOGIN, TLS,
//     LOGIN7, each statement) with its bytes each way; those of the "Ado" page's login,
//     of the bare client, of a Show and of a post;
//   - in interleaved rounds, medians: from "Connect" to the painted table list on both
//     pages, beside a bare DB-Library client that logs in and sends the statements the
//     FreeTDS page sends after its login in one batch; "Show" to the painted grid, and a
//     post (an edited cell, its row left) to the painted grid, the first of a result and a
//     later one;
//   - the ratios the goals name beside them, and the machine's load before and after.
//
//     latency [--rounds N] [--rtt 0,20,50]
//
// The test server is taken from TDS_TEST_SERVER, else from the build tree.

#include "app/unit1.h"
#include "bench/bench_common.h"
#include "db/connection.h"
#include "db/odbc/connection_string.h"
#include "grid/data_source.h"
#include "grid/db_grid.h"
#include "tests/common/checker.h"
#include "tests/common/driver_window.h"
#include "tests/common/gui_helpers.h"
#include "tests/common/test_server.h"
#include "tests/common/trip_proxy.h"
#include "ui/table_list.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {

using probetest::part;
using probetest::Window;

// Paints of one widget, and when the last one came.
class PaintClock : public QObject
{
public:
    PaintClock(QWidget *widget, const QElapsedTimer &clock) : widget_(widget), clock_(clock)
    {
        widget_->installEventFilter(this);
    }
    ~PaintClock() override { widget_->removeEventFilter(this); }
    int paints() const { return paints_; }
    double lastMs() const { return lastMs_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == widget_ && event->type() == QEvent::Paint) {
            ++paints_;
            lastMs_ = double(clock_.nsecsElapsed()) / 1e6;
        }
        return false;
    }

private:
    QWidget *widget_;
    const QElapsedTimer &clock_;
    int paints_ = 0;
    double lastMs_ = -1;
};

// Runs an action (a click or a key, which returns when the tool is done with the server),
// then the event loop until the widget has painted what the action changed: ms from the
// start of the action to the end of that paint. When nothing is left to paint after the
// action returned (it painted while it waited), the return.
double untilPainted(QWidget *widget, const std::function<void()> &action)
{
    QElapsedTimer clock;
    clock.start();
    PaintClock paints(widget, clock);
    action();
    const double returned = double(clock.nsecsElapsed()) / 1e6;
    const int before = paints.paints();
    QElapsedTimer waited;
    waited.start();
    while (paints.paints() == before && waited.elapsed() < 1000) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return paints.paints() > before ? paints.lastMs() : returned;
}

struct Figures
{
    std::vector<double> freeTdsLogin, adoLogin, bareLogin, bareOpen, show, firstPost, laterPost;
};

// The window logged in on one page through the proxy.
class PageWindow : public probetest::DriverWindow
{
public:
    PageWindow(const TripProxy &proxy, const TestServer &server, bool freeTds)
        : probetest::DriverWindow(
              server, freeTds ? probetest::dbLibraryDriver() : probetest::odbcDriver(), false),
          freeTds_(freeTds)
    {
        fill(server, proxy.host(), proxy.port());
    }

    /// From "Connect" to the table list painted with its names, the session closed and the
    /// list emptied first (then beforeClick runs); -1 when the login failed.
    double login(const std::function<void()> &beforeClick = {})
    {
        conn()->disconnect();
        probetest::setTableNames(form, {});
        QApplication::processEvents();
        if (beforeClick) {
            beforeClick();
        }
        QListView *list = probetest::tableList(form);
        const double ms = untilPainted(list->viewport(), [this] {
            QTest::mouseClick(part(form, freeTds_ ? "btnTdsConn" : "btnAdoConn"), Qt::LeftButton);
        });
        return conn()->connected() && list->model()->rowCount() > 0 ? ms : -1;
    }

    /// "Show" of the table to the grid painted.
    double showTable(const QString &table)
    {
        probetest::selectTable(form, table);
        part<QSpinBox>(form, "SpinEdit1")->setValue(0);
        return untilPainted(grid1()->viewport(), [this] {
            QTest::mouseClick(part(form, "btnTblShow"), Qt::LeftButton);
        });
    }

    /// A cell of the row edited (untimed), then the row left downwards: from the key to
    /// the grid painted; -1 when the row was not posted.
    double post(int row, const QString &value)
    {
        goTo(grid1(), row, 1);
        if (typeInto(grid1(), value) == nullptr) {
            return -1;
        }
        const double ms = untilPainted(grid1()->viewport(), [] { Window::key(Qt::Key_Down); });
        return source1()->editRow() == -1 ? ms : -1;
    }

private:
    bool freeTds_;
};

struct BareTimes
{
    double loginMs = -1;
    double totalMs = -1;
};

// The bare DB-Library client through the proxy: dbopen to the batch's last result.
BareTimes runBareClient(const TripProxy &proxy, const TestServer &server, const QString &batch)
{
    QProcess bare;
    bare.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    bare.start(QStringLiteral(PROBE_DBLIB_BATCH_LOGIN),
               {proxy.host(), QString::number(proxy.port()), server.user()});
    bare.write((server.password() + QLatin1Char('\n') + batch).toUtf8());
    bare.closeWriteChannel();
    BareTimes times;
    if (!bare.waitForFinished(120000) || bare.exitCode() != 0) {
        std::fprintf(stderr, "dblib_batch_login: %s\n", bare.readAllStandardError().constData());
        return times;
    }
    const QString out = QString::fromLatin1(bare.readAllStandardOutput());
    const auto login = QRegularExpression(QStringLiteral("login_ms=([0-9.]+)")).match(out);
    const auto total = QRegularExpression(QStringLiteral("total_ms=([0-9.]+)")).match(out);
    if (login.hasMatch() && total.hasMatch()) {
        times.loginMs = login.captured(1).toDouble();
        times.totalMs = total.captured(1).toDouble();
    }
    return times;
}

void printTrips(const char *what, const QList<TripProxy::Trip> &trips)
{
    qint64 up = 0;
    qint64 down = 0;
    std::printf("\n%s: %lld round trips\n", what, static_cast<long long>(trips.size()));
    std::printf("   #  phase        up B  down B  statement\n");
    for (qsizetype i = 0; i < trips.size(); ++i) {
        const TripProxy::Trip &t = trips[i];
        std::printf("  %2lld  %-10s %6lld  %6lld  %s\n", static_cast<long long>(i + 1),
                    qPrintable(t.phase), static_cast<long long>(t.clientBytes),
                    static_cast<long long>(t.serverBytes), qPrintable(t.text));
        up += t.clientBytes;
        down += t.serverBytes;
    }
    std::printf("      total      %6lld  %6lld\n", static_cast<long long>(up),
                static_cast<long long>(down));
}

// Trips and bytes by phase, in the order the phases first came.
void printPhases(const QList<TripProxy::Trip> &trips)
{
    QStringList order;
    std::map<QString, std::array<qint64, 3>> byPhase;
    for (const TripProxy::Trip &t : trips) {
        if (!order.contains(t.phase)) {
            order << t.phase;
        }
        auto &sum = byPhase[t.phase];
        sum[0] += 1;
        sum[1] += t.clientBytes;
        sum[2] += t.serverBytes;
    }
    std::printf("  by phase:");
    for (const QString &phase : order) {
        const auto &sum = byPhase[phase];
        std::printf("  %s %lld (%lld/%lld B)", qPrintable(phase), static_cast<long long>(sum[0]),
                    static_cast<long long>(sum[1]), static_cast<long long>(sum[2]));
    }
    std::printf("\n");
}

// What the FreeTDS page sends after its login: the whole text of every batch after
// LOGIN7, in their order.
QStringList statementsAfterLogin(const QList<TripProxy::Trip> &trips)
{
    QStringList statements;
    bool loggedIn = false;
    for (const TripProxy::Trip &t : trips) {
        if (t.phase == QLatin1String("LOGIN7")) {
            loggedIn = true;
        } else if (loggedIn && t.phase == QLatin1String("SQL")) {
            statements << t.statement;
        }
    }
    return statements;
}

int run(int rounds, const QList<int> &rtts)
{
    std::printf("latency: before: %s\n", qPrintable(bench::machineLoad()));
    QTemporaryDir dir;
    // One client configuration for the tool and the bare client: the same TDS version and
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

    TestServer server;
    if (!server.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(server.errorString()));
        return 1;
    }
    const QString table = QStringLiteral("latency_edit");
    // A session of its own beside the windows', straight to the server.
    std::unique_ptr<probetest::Checker> checkerSession;
    try {
        checkerSession = std::make_unique<probetest::Checker>(server);
        probetest::Checker &checker = *checkerSession;
        checker.exec(QStringLiteral("create table latency_edit (id int primary key, "
                                    "v nvarchar(40) null)"));
        for (int id = 1; id <= 4; ++id) {
            checker.exec(
                QStringLiteral("insert into latency_edit (id, v) values (%1, N'row %1')").arg(id));
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "the table to edit: %s\n", e.what());
        return 1;
    }
    probetest::Checker &checker = *checkerSession;
    TripProxy proxy(server.host(), server.port());
    if (!proxy.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(proxy.errorString()));
        return 1;
    }

    PageWindow freeTds(proxy, server, true);
    PageWindow ado(proxy, server, false);
    freeTds.form.resize(1016, 582);
    ado.form.resize(1016, 582);

    // Once at rtt 0, untimed: the client libraries loaded, and each path's trips.
    proxy.setRoundTripMs(0);
    if (freeTds.login() < 0 || ado.login() < 0) {
        std::fprintf(stderr, "a login through the proxy failed: %s\n",
                     qPrintable(freeTds.boxes.texts().join(QLatin1Char('\n'))));
        return 1;
    }
    // The trips of the login alone, not those of closing the session before it.
    const auto quietReset = [&proxy] {
        proxy.waitQuiet();
        proxy.reset();
    };
    freeTds.login(quietReset);
    proxy.waitQuiet();
    const QList<TripProxy::Trip> freeTdsTrips = proxy.takeTrips();
    ado.login(quietReset);
    proxy.waitQuiet();
    const QList<TripProxy::Trip> adoTrips = proxy.takeTrips();
    // The page's statements, less those this server refuses: one of them would end the
    // bare client's batch there, as it ends a batch on SQL Server, while the page sends
    // them one by one and goes on.
    QStringList statements;
    QStringList refused;
    for (const QString &statement : statementsAfterLogin(freeTdsTrips)) {
        try {
            checker.exec(statement);
            statements << statement;
        } catch (const std::exception &e) {
            refused << statement.simplified() + QStringLiteral(": ") +
                           QString::fromUtf8(e.what()).simplified();
        }
    }
    const QString batch = statements.join(QLatin1Char('\n'));
    if (runBareClient(proxy, server, batch).totalMs < 0) {
        return 1;
    }
    proxy.waitQuiet();
    const QList<TripProxy::Trip> bareTrips = proxy.takeTrips();
    int edits = 0;
    freeTds.showTable(table);
    proxy.waitQuiet();
    const QList<TripProxy::Trip> showTrips = proxy.takeTrips();
    freeTds.post(0, QStringLiteral("edit %1").arg(++edits));
    proxy.waitQuiet();
    const QList<TripProxy::Trip> firstPostTrips = proxy.takeTrips();
    freeTds.post(1, QStringLiteral("edit %1").arg(++edits));
    proxy.waitQuiet();
    const QList<TripProxy::Trip> laterPostTrips = proxy.takeTrips();

    printTrips("the \"FreeTDS\" page's login, Connect to the table list", freeTdsTrips);
    printPhases(freeTdsTrips);
    printTrips("the \"Ado\" page's login", adoTrips);
    printTrips("the bare DB-Library client, its login and the page's statements in one batch",
               bareTrips);
    for (const QString &r : refused) {
        std::printf("  left out of its batch, refused by this server: %s\n", qPrintable(r));
    }
    printTrips("Show (FreeTDS page)", showTrips);
    printTrips("the first post of a result (FreeTDS page)", firstPostTrips);
    printTrips("a later post (FreeTDS page)", laterPostTrips);

    // The trips of each timed action too, which must not move with the round trip time
    // (the waits for a quiet proxy fall outside the timed spans).
    std::map<QString, std::pair<qsizetype, qsizetype>> tripRange;
    const auto counted = [&proxy, &tripRange](const QString &action) {
        proxy.waitQuiet();
        const qsizetype n = proxy.takeTrips().size();
        auto found = tripRange.find(action);
        if (found == tripRange.end()) {
            tripRange[action] = {n, n};
        } else {
            found->second = {std::min(found->second.first, n), std::max(found->second.second, n)};
        }
    };

    // Rounds: each round visits every round trip time, and at each the four clients, in an
    // order that turns, so that none always runs on a machine the one before left busy.
    std::map<int, Figures> figures;
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < rtts.size(); ++k) {
            const int rtt = rtts[(round + k) % rtts.size()];
            proxy.setRoundTripMs(rtt);
            Figures &f = figures[rtt];
            for (int item = 0; item < 4; ++item) {
                switch ((round + k + item) % 4) {
                case 0:
                    f.freeTdsLogin.push_back(freeTds.login(quietReset));
                    counted(QStringLiteral("freeTdsLogin"));
                    break;
                case 1:
                    f.adoLogin.push_back(ado.login(quietReset));
                    counted(QStringLiteral("adoLogin"));
                    break;
                case 2: {
                    quietReset();
                    const BareTimes bare = runBareClient(proxy, server, batch);
                    f.bareLogin.push_back(bare.totalMs);
                    f.bareOpen.push_back(bare.loginMs);
                    counted(QStringLiteral("bareLogin"));
                    break;
                }
                default:
                    quietReset();
                    f.show.push_back(freeTds.showTable(table));
                    counted(QStringLiteral("show"));
                    quietReset();
                    f.firstPost.push_back(freeTds.post(0, QStringLiteral("edit %1").arg(++edits)));
                    counted(QStringLiteral("firstPost"));
                    quietReset();
                    f.laterPost.push_back(freeTds.post(1, QStringLiteral("edit %1").arg(++edits)));
                    counted(QStringLiteral("laterPost"));
                }
            }
            std::printf("  round %d, rtt %2d ms: FreeTDS login %.1f, Ado login %.1f, bare %.1f "
                        "(dbopen %.1f), Show %.1f, first post %.1f, later post %.1f ms\n",
                        round + 1, rtt, f.freeTdsLogin.back(), f.adoLogin.back(),
                        f.bareLogin.back(), f.bareOpen.back(), f.show.back(), f.firstPost.back(),
                        f.laterPost.back());
        }
    }
    proxy.reset();

    std::printf("\nmedians of %d interleaved rounds, ms; the trips are those above, the same in "
                "every timed round unless a range is given\n",
                rounds);
    std::printf("%-44s", "round trip time played by the proxy");
    for (int rtt : rtts) {
        std::printf("  %6d", rtt);
    }
    std::printf("  trips\n");
    // The trips of the first, untimed run, and where the timed rounds counted otherwise,
    // the range they counted.
    const auto line = [&](const char *what, std::vector<double> Figures::*member, qsizetype trips,
                          const QString &action) {
        std::printf("%-44s", what);
        for (int rtt : rtts) {
            std::printf("  %6.1f", bench::median(figures[rtt].*member));
        }
        const auto range = tripRange.find(action);
        if (range == tripRange.end() ||
            (range->second.first == trips && range->second.second == trips)) {
            std::printf("  %5lld\n", static_cast<long long>(trips));
        } else {
            std::printf("  %5lld (timed rounds: %lld-%lld)\n", static_cast<long long>(trips),
                        static_cast<long long>(range->second.first),
                        static_cast<long long>(range->second.second));
        }
    };
    line("FreeTDS page: Connect to the painted list", &Figures::freeTdsLogin, freeTdsTrips.size(),
         QStringLiteral("freeTdsLogin"));
    line("\"Ado\" page: Connect to the painted list", &Figures::adoLogin, adoTrips.size(),
         QStringLiteral("adoLogin"));
    line("bare DB-Library client: login and one batch", &Figures::bareLogin, bareTrips.size(),
         QStringLiteral("bareLogin"));
    line("  of which its dbopen", &Figures::bareOpen, bareTrips.size() - 1,
         QStringLiteral("bareOpen"));
    line("FreeTDS page: Show to the painted grid", &Figures::show, showTrips.size(),
         QStringLiteral("show"));
    line("FreeTDS page: first post of a result", &Figures::firstPost, firstPostTrips.size(),
         QStringLiteral("firstPost"));
    line("FreeTDS page: a later post", &Figures::laterPost, laterPostTrips.size(),
         QStringLiteral("laterPost"));

    const int goalRtt = rtts.contains(50) ? 50 : rtts.last();
    const Figures &g = figures[goalRtt];
    const double loginRatio = bench::median(g.freeTdsLogin) / bench::median(g.adoLogin);
    const double postRatio = goalRtt > 0 ? bench::median(g.laterPost) / goalRtt : -1;
    std::printf("\ngoals at %d ms\n", goalRtt);
    std::printf("  FreeTDS login / \"Ado\" login            %.2fx  (goal <= 1.6: %s)\n", loginRatio,
                loginRatio <= 1.6 ? "met" : "NOT met");
    std::printf("  FreeTDS login / bare client            %.2fx\n",
                bench::median(g.freeTdsLogin) / bench::median(g.bareLogin));
    if (postRatio > 0) {
        std::printf("  a later post / one round trip          %.2fx  (goal <= 1.3: %s)\n",
                    postRatio, postRatio <= 1.3 ? "met" : "NOT met");
        std::printf("  the first post / one round trip        %.2fx\n",
                    bench::median(g.firstPost) / goalRtt);
    }
    if (!freeTds.boxes.texts().isEmpty() || !ado.boxes.texts().isEmpty()) {
        std::printf(
            "\nboxes the windows raised: %s\n",
            qPrintable((freeTds.boxes.texts() + ado.boxes.texts()).join(QStringLiteral(" | "))));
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
    if (qEnvironmentVariableIsEmpty("TDS_TEST_SERVER")) {
        qputenv("TDS_TEST_SERVER", PROBE_TDS_TEST_SERVER);
    }
    // Figures appear as they are measured, also when the output goes to a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption rounds(QStringLiteral("rounds"), QStringLiteral("Interleaved rounds."),
                              QStringLiteral("N"), QStringLiteral("5"));
    QCommandLineOption rtt(QStringLiteral("rtt"),
                           QStringLiteral("Round trip times the proxy plays, in ms."),
                           QStringLiteral("LIST"), QStringLiteral("0,20,50"));
    parser.addOption(rounds);
    parser.addOption(rtt);
    parser.process(app);
    QList<int> rtts;
    for (const QString &ms : parser.value(rtt).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int value = ms.trimmed().toInt(&ok);
        if (!ok || value < 0) {
            std::fprintf(stderr, "--rtt takes milliseconds separated by commas\n");
            return 2;
        }
        rtts << value;
    }
    if (rtts.isEmpty()) {
        return 2;
    }
    return run(std::max(1, parser.value(rounds).toInt()), rtts);
}
