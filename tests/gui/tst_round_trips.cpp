// The round trips the window's actions cost, counted through the project's own proxy in
// front of the test server: a login on each page, a Show, a post from the grid. Over a
// real network each trip costs a full round trip of its latency, so a change that adds
// one fails here; the counts, never times, are asserted.

#include "app/application.h"
#include "app/unit1.h"
#include "db/odbc/connection_string.h"
#include "db/sql_text.h"
#include "grid/data_source.h"
#include "grid/db_grid.h"
#include "tests/common/checker.h"
#include "tests/common/driver_window.h"
#include "tests/common/gui_helpers.h"
#include "tests/common/test_server.h"
#include "tests/common/trip_proxy.h"
#include "ui/sql_cursor.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace probetest;

namespace {

// What each action costs today, in round trips. A change that adds a trip fails the suite;
// a change that saves trips lowers its line here.
struct TripBudget
{
    const char *action;
    int trips;
};
constexpr TripBudget expectedTrips[] = {
    // PRELOGIN, the TLS handshake (2), LOGIN7, use, the after-login batch, and one batch of
    // the session facts with the table list.
    {"FreeTDS login", 7},
    // PRELOGIN, the TLS handshake (2), LOGIN7 (with the database), the table list.
    {"Ado login", 5},
    {"FreeTDS Show", 1},
    {"Ado Show", 1},
    // The key (read as the edit begins), then the write, which reads the session's
    // transaction and warning state itself and returns the row written.
    {"FreeTDS first post, key", 2},
    {"Ado first post, key", 2},
    // The write alone: the key is known by then.
    {"FreeTDS later post, key", 1},
    {"Ado later post, key", 1},
    // The key read and found empty, the write.
    {"FreeTDS post, no key", 2},
    {"Ado post, no key", 2},
};

int budget(const QString &action)
{
    for (const TripBudget &b : expectedTrips) {
        if (action == QLatin1String(b.action)) {
            return b.trips;
        }
    }
    qFatal("no budget for %s", qPrintable(action));
}

const QString freeTdsPage = QStringLiteral("FreeTDS");
const QString adoPage = QStringLiteral("Ado");

// The window with a page's fields filled for the proxy in front of the server.
class ProxiedWindow : public DriverWindow
{
public:
    ProxiedWindow(const TripProxy &proxy, const TestServer &server, const QString &page)
        : DriverWindow(server, page == freeTdsPage ? dbLibraryDriver() : odbcDriver(), false),
          page_(page)
    {
        fill(server, proxy.host(), proxy.port());
    }

    /// Clicks the page's "Connect"; it returns with the table list filled.
    void connect()
    {
        QTest::mouseClick(part(form, page_ == freeTdsPage ? "btnTdsConn" : "btnAdoConn"),
                          Qt::LeftButton);
    }

    QString status() const
    {
        return part<QLabel>(form, page_ == freeTdsPage ? "lbTdsError" : "lbAdoError")->text();
    }

private:
    QString page_;
};

// A bare TCP listener for the proxy's own case: accepts one connection at a time.
class Listener
{
public:
    Listener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            qFatal("no loopback listener");
        }
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    int accept() const { return ::accept(fd_, nullptr, nullptr); }

private:
    int fd_ = -1;
    int port_ = 0;
};

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const QByteArray &bytes)
{
    qsizetype at = 0;
    while (at < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        at += n;
    }
    return true;
}

QByteArray receive(int fd, qsizetype size)
{
    QByteArray bytes;
    char buffer[4096];
    while (bytes.size() < size) {
        const ssize_t n =
            ::recv(fd, buffer,
                   size_t(std::min<qsizetype>(size - bytes.size(), qsizetype(sizeof buffer))), 0);
        if (n <= 0) {
            break;
        }
        bytes.append(buffer, n);
    }
    return bytes;
}

// A TDS message of one packet: type, status EOM, length, spid 0, packet 1, window 0.
QByteArray packet(quint8 type, const QByteArray &payload)
{
    const qsizetype length = 8 + payload.size();
    QByteArray bytes;
    bytes.append(char(type));
    bytes.append(char(0x01));
    bytes.append(char((length >> 8) & 0xFF));
    bytes.append(char(length & 0xFF));
    bytes.append(QByteArray("\0\0\x01\0", 4));
    return bytes + payload;
}

QByteArray ucs2(const QString &text)
{
    QByteArray bytes;
    for (const QChar c : text) {
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes;
}

// The ALL_HEADERS a TDS 7.2 client puts before a request: the transaction descriptor.
QByteArray allHeaders()
{
    return QByteArray("\x16\0\0\0\x12\0\0\0\x02\0", 10) + QByteArray(8, '\0') +
           QByteArray("\x01\0\0\0", 4);
}

} // namespace

class TstRoundTrips : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void aTripIsAMessageAndItsAnswerHoweverChunked();
    void tripsOfAnAction_data();
    void tripsOfAnAction();

private:
    std::unique_ptr<TestServer> server_;
    std::unique_ptr<Checker> checker_;
    std::unique_ptr<TripProxy> proxy_;
    int edits_ = 0;
};

void TstRoundTrips::initTestCase()
{
    server_ = std::make_unique<TestServer>();
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));
    checker_ = std::make_unique<Checker>(*server_);
    checker_->exec(QStringLiteral("create table trips_keyed (id int primary key, "
                                  "v nvarchar(40) null)"));
    checker_->exec(QStringLiteral("create table trips_keyless (a int null, b nvarchar(40) null)"));
    for (int id = 1; id <= 4; ++id) {
        checker_->exec(
            QStringLiteral("insert into trips_keyed (id, v) values (%1, N'row %1')").arg(id));
        checker_->exec(
            QStringLiteral("insert into trips_keyless (a, b) values (%1, N'row %1')").arg(id));
    }
    proxy_ = std::make_unique<TripProxy>(server_->host(), server_->port());
    QVERIFY2(proxy_->start(), qPrintable(proxy_->errorString()));
}

void TstRoundTrips::cleanupTestCase()
{
    proxy_.reset();
}

void TstRoundTrips::cleanup()
{
    sqlcursor::setDefault();
}

// The count follows the messages, not the TCP chunks they travel in, nor the delay: a
// request sent in two pieces and answered in two is one trip; the next request another.
void TstRoundTrips::aTripIsAMessageAndItsAnswerHoweverChunked()
{
    Listener server;
    TripProxy proxy(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));
    proxy.setRoundTripMs(10);

    const QByteArray batch =
        packet(0x01, allHeaders() + ucs2(QStringLiteral("select 1 as one -- the first trip")));
    const QByteArray rpc =
        packet(0x03, allHeaders() + QByteArray("\x08\0", 2) + ucs2(QStringLiteral("sp_pkeys")) +
                         QByteArray("\0\0", 2));
    const QByteArray answer(300, 'a');

    std::thread serverSide([&server, &batch, &rpc, &answer] {
        const int fd = server.accept();
        for (const QByteArray *request : {&batch, &rpc}) {
            if (receive(fd, request->size()) != *request) {
                break;
            }
            // The answer in two chunks, apart in time.
            sendAll(fd, answer.left(100));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            sendAll(fd, answer.mid(100));
        }
        ::close(fd);
    });
    const int client = connectTo(proxy.port());
    QVERIFY(client >= 0);
    // The header in two pieces, the batch's text in two more.
    QVERIFY(sendAll(client, batch.left(3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    QVERIFY(sendAll(client, batch.mid(3, 20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    QVERIFY(sendAll(client, batch.mid(23)));
    QCOMPARE(receive(client, answer.size()), answer);
    QVERIFY(sendAll(client, rpc));
    QCOMPARE(receive(client, answer.size()), answer);
    ::close(client);
    serverSide.join();
    QVERIFY(proxy.waitQuiet());

    const QList<TripProxy::Trip> trips = proxy.takeTrips();
    QVERIFY2(trips.size() == 2, qPrintable(TripProxy::describe(trips)));
    QCOMPARE(trips[0].phase, QStringLiteral("SQL"));
    QCOMPARE(trips[0].text, QStringLiteral("select 1 as one -- the first trip"));
    QCOMPARE(trips[0].clientBytes, batch.size());
    QCOMPARE(trips[0].serverBytes, answer.size());
    QCOMPARE(trips[1].phase, QStringLiteral("RPC"));
    QCOMPARE(trips[1].text, QStringLiteral("sp_pkeys"));
    QCOMPARE(trips[1].serverBytes, answer.size());
    QCOMPARE(proxy.tripCount(), 0);
}

void TstRoundTrips::tripsOfAnAction_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("action");
    for (const QString &page : {freeTdsPage, adoPage}) {
        for (const char *action :
             {"login", "Show", "first post, key", "later post, key", "post, no key"}) {
            QTest::newRow(qPrintable(page + QStringLiteral(": ") + QLatin1String(action)))
                << page << QString::fromLatin1(action);
        }
    }
}

// Each action from its click or key to its end, the trips counted on the way.
void TstRoundTrips::tripsOfAnAction()
{
    QFETCH(QString, page);
    QFETCH(QString, action);
    const int expected = budget(page + QLatin1Char(' ') + action);

    ProxiedWindow w(*proxy_, *server_, page);
    const bool login = action == QLatin1String("login");
    const bool posts = action.contains(QLatin1String("post"));
    proxy_->reset();
    w.connect();
    QVERIFY2(w.conn()->connected(), qPrintable(w.status()));
    QVERIFY(tableNames(w.form).contains(QStringLiteral("trips_keyed")));
    if (posts) {
        const bool keyed = action.endsWith(QLatin1String(", key"));
        QVERIFY(w.show(keyed ? QStringLiteral("trips_keyed") : QStringLiteral("trips_keyless"), 0));
        QVERIFY(w.source1()->rowCount() >= 3);
    }
    // Edits a cell of a row and leaves it downwards: the post.
    const auto post = [&w, this](int row) {
        w.goTo(w.grid1(), row, 1);
        const QString value = QStringLiteral("edit %1").arg(++edits_);
        if (Window::typeInto(w.grid1(), value) == nullptr) {
            return false;
        }
        Window::key(Qt::Key_Down);
        return w.source1()->editRow() == -1 && shown(w.source1(), row, 1) == value;
    };
    if (action == QLatin1String("later post, key")) {
        QVERIFY(post(0));
    }
    QVERIFY(proxy_->waitQuiet());
    if (!login) {
        proxy_->reset();
    }

    if (action == QLatin1String("Show")) {
        QVERIFY(w.show(QStringLiteral("trips_keyed"), 0));
        QVERIFY(w.source1()->rowCount() >= 3);
    } else if (posts) {
        QVERIFY(post(1));
    }
    QVERIFY(proxy_->waitQuiet());
    QCOMPARE(w.boxes.texts(), QStringList());

    const QList<TripProxy::Trip> trips = proxy_->takeTrips();
    // The list goes out whole: Qt Test cuts a failure message at about a thousand characters.
    if (trips.size() != expected) {
        qWarning("%s", qPrintable(TripProxy::describe(trips)));
    }
    QVERIFY2(trips.size() == expected,
             qPrintable(QStringLiteral("%1 %2 took %3 round trips, not %4 (the trips above)")
                            .arg(page, action)
                            .arg(trips.size())
                            .arg(expected)));
}

int main(int argc, char *argv[])
{
    // The real application object: exceptions that leave a handler go through its notify()
    // to the error box, as in the program.
    Application app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TstRoundTrips test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_round_trips.moc"
