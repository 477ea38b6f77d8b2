#include "tests/common/trip_proxy.h"

#include <QByteArray>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What a trip keeps of the first message the client begins in it, to be read at most.
constexpr qsizetype payloadCap = 64 * 1024;
// What a connection holds back for one direction before it stops reading that side.
constexpr qint64 queueCap = 8 * 1024 * 1024;

// TDS packet types a client sends.
constexpr quint8 tdsBatch = 0x01;
constexpr quint8 tdsRpc = 0x03;
constexpr quint8 tdsAttention = 0x06;
constexpr quint8 tdsTransaction = 0x0E;
constexpr quint8 tdsLogin7 = 0x10;
constexpr quint8 tdsPrelogin = 0x12;
// A TLS record's content types: a byte no TDS packet begins with.
constexpr quint8 tlsFirst = 0x14;
constexpr quint8 tlsApplicationData = 0x17;

bool isTlsRecord(quint8 firstByte)
{
    return firstByte >= tlsFirst && firstByte <= tlsApplicationData;
}

quint16 bigEndian16(const QByteArray &b, qsizetype at)
{
    return quint16((quint8(b[at]) << 8) | quint8(b[at + 1]));
}

quint16 little16(const QByteArray &b, qsizetype at)
{
    return quint16(quint8(b[at]) | (quint8(b[at + 1]) << 8));
}

quint32 little32(const QByteArray &b, qsizetype at)
{
    return quint32(quint8(b[at])) | (quint32(quint8(b[at + 1])) << 8) |
           (quint32(quint8(b[at + 2])) << 16) | (quint32(quint8(b[at + 3])) << 24);
}

QString ucs2(const QByteArray &b, qsizetype at, qsizetype bytes)
{
    bytes = std::max<qsizetype>(0, std::min(bytes, b.size() - at)) & ~qsizetype(1);
    QString text(bytes / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes / 2; ++i) {
        text[i] = QChar(little16(b, at + 2 * i));
    }
    return text;
}

// Where a request's own data begins: past the ALL_HEADERS that lead a batch, an RPC or a
// transaction manager request from TDS 7.2 on. Before 7.2 there are none: the text's first
// two UCS-2 characters, read as the headers' total length, give a number far above any
// header's size.
qsizetype pastAllHeaders(const QByteArray &payload)
{
    if (payload.size() < 8) {
        return 0;
    }
    const quint32 total = little32(payload, 0);
    const quint32 first = little32(payload, 4);
    if (total >= 8 && total <= quint32(payload.size()) && total < 1024 && first >= 4 &&
        first <= total) {
        return qsizetype(total);
    }
    return 0;
}

// The well-known procedures an RPC may name by number instead of by name.
QString procedureById(quint16 id)
{
    static const char *const names[] = {nullptr,
                                        "sp_cursor",
                                        "sp_cursoropen",
                                        "sp_cursorprepare",
                                        "sp_cursorexecute",
                                        "sp_cursorprepexec",
                                        "sp_cursorunprepare",
                                        "sp_cursorfetch",
                                        "sp_cursoroption",
                                        "sp_cursorclose",
                                        "sp_executesql",
                                        "sp_prepare",
                                        "sp_execute",
                                        "sp_prepexec",
                                        "sp_prepexecrpc",
                                        "sp_unprepare"};
    if (id > 0 && size_t(id) < std::size(names)) {
        return QString::fromLatin1(names[id]);
    }
    return QStringLiteral("procedure id %1").arg(id);
}

// The first parameter of an RPC when it is text (sp_executesql's statement); null else.
QString firstTextParameter(const QByteArray &p, qsizetype at)
{
    if (at + 1 > p.size()) {
        return {};
    }
    at += 1 + 2 * qsizetype(quint8(p[at])); // B_VARCHAR name
    at += 1;                                // status
    if (at + 1 > p.size()) {
        return {};
    }
    const quint8 type = quint8(p[at++]);
    if (type == 0x63 && at + 4 + 5 + 4 <= p.size()) { // NTEXT: max, collation, length
        const quint32 length = little32(p, at + 9);
        return ucs2(p, at + 13, qsizetype(length));
    }
    if (type == 0xE7 && at + 2 + 5 <= p.size()) { // NVARCHAR: max, collation
        const quint16 max = little16(p, at);
        at += 7;
        if (max != 0xFFFF && at + 2 <= p.size()) {
            return ucs2(p, at + 2, little16(p, at));
        }
        if (max == 0xFFFF && at + 12 <= p.size()) { // PLP: total, first chunk's length
            return ucs2(p, at + 12, qsizetype(little32(p, at + 8)));
        }
    }
    return {};
}

QString shortText(const QString &text)
{
    QString simple = text.simplified();
    if (simple.size() > 80) {
        simple = simple.left(79) + QChar(0x2026);
    }
    return simple;
}

} // namespace

// A trip as the proxy keeps it: the bytes of the first message the client began in it.
struct TripProxy::Record
{
    TripProxy::Trip trip;
    quint8 messageType = 0;
    QByteArray payload;
    bool payloadDone = false;

    /// The trip with its text read from the message it keeps.
    Trip decoded() const;
};

TripProxy::Trip TripProxy::Record::decoded() const
{
    Trip out = trip;
    if (out.phase.isEmpty()) {
        // Only the rest of a message begun in an earlier trip.
        out.phase = QStringLiteral("(continued)");
    }
    const QByteArray &p = payload;
    const qsizetype at = pastAllHeaders(p);
    if (messageType == tdsBatch) {
        out.statement = ucs2(p, at, p.size() - at);
        out.text = shortText(out.statement);
    } else if (messageType == tdsRpc && at + 2 <= p.size()) {
        const quint16 length = little16(p, at);
        QString name;
        qsizetype next = at + 2;
        if (length == 0xFFFF && at + 4 <= p.size()) {
            const quint16 id = little16(p, at + 2);
            name = procedureById(id);
            next = at + 4;
            if (id == 10) {
                const QString statement = firstTextParameter(p, next + 2);
                if (!statement.isEmpty()) {
                    name += QStringLiteral(": ") + statement;
                }
            }
        } else {
            name = ucs2(p, next, 2 * qsizetype(length));
        }
        out.text = shortText(name);
    } else if (messageType == tdsTransaction && at + 2 <= p.size()) {
        const quint16 request = little16(p, at);
        switch (request) {
        case 5:
            out.text = QStringLiteral("begin");
            break;
        case 7:
            out.text = QStringLiteral("commit");
            break;
        case 8:
            out.text = QStringLiteral("rollback");
            break;
        case 9:
            out.text = QStringLiteral("save");
            break;
        default:
            out.text = QStringLiteral("request %1").arg(request);
        }
    }
    return out;
}

struct TripProxy::Private
{
    struct Chunk
    {
        Clock::time_point due;
        QByteArray bytes;
        qsizetype sent = 0;
        bool end = false; // the sender closed: shut the receiver's side once due
    };

    // One direction of a connection.
    struct Link
    {
        std::deque<Chunk> queue;
        qint64 queued = 0;
        bool readEnded = false; // the sender closed or failed: read no more
        bool shut = false;      // the end went on to the receiver
        bool blocked = false;   // the receiver's socket was full: wait for POLLOUT
    };

    // What the client's stream is at: TDS packets (8-byte header) and, during and after the
    // TLS handshake of a login, bare TLS records (5-byte header).
    struct ClientStream
    {
        QByteArray header;
        qint64 bodyLeft = 0;
        bool messageOpen = false; // the last TDS packet did not end its message
        bool lastOfMessage = false;
        bool capturing = false;
        bool preloginSeen = false;
        bool loginSeen = false;
    };

    struct Connection
    {
        int id = 0;
        int client = -1;
        int server = -1;
        Link up;   // client to server
        Link down; // server to client
        ClientStream stream;
        bool serverSpoke = true; // the next client bytes begin a trip
        int generation = -1;     // of the trip index below
        qsizetype trip = -1;
        bool dead = false;
    };

    QString targetHost;
    int targetPort = 0;
    int listener = -1;
    int wake = -1;
    int port = 0;
    QString error;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<int> halfTripUs{0};
    std::atomic<qint64> queuedBytes{0};
    std::atomic<qint64> lastMoveNs{0};

    // The proxy's thread alone.
    std::vector<std::unique_ptr<Connection>> connections;
    int nextId = 1;

    // Shared, under the mutex.
    mutable std::mutex mutex;
    std::vector<Record> records;
    int generation = 0;

    void run();
    void accept();
    void readFrom(Connection &c, bool fromClient);
    void flush(Connection &c, Link &link, int to);
    void noteClientBytes(Connection &c, const char *data, qsizetype size);
    void noteServerBytes(Connection &c, qsizetype size);
    void parse(Connection &c, Record *record, const char *data, qsizetype size);
    void unitBegins(Connection &c, Record *record);
    void moved() { lastMoveNs = Clock::now().time_since_epoch().count(); }
};

TripProxy::TripProxy(const QString &targetHost, int targetPort) : d_(std::make_unique<Private>())
{
    d_->targetHost = targetHost;
    d_->targetPort = targetPort;
}

TripProxy::~TripProxy()
{
    stop();
}

bool TripProxy::start()
{
    d_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (d_->listener < 0 ||
        ::bind(d_->listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(d_->listener, 16) != 0 ||
        ::getsockname(d_->listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        d_->error = QStringLiteral("the proxy cannot listen: %1")
                        .arg(QString::fromLocal8Bit(std::strerror(errno)));
        stop();
        return false;
    }
    d_->port = ntohs(address.sin_port);
    d_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d_->wake < 0) {
        d_->error = QStringLiteral("the proxy has no eventfd");
        stop();
        return false;
    }
    d_->moved();
    d_->thread = std::thread([this] { d_->run(); });
    return true;
}

void TripProxy::stop()
{
    if (d_->thread.joinable()) {
        d_->stopping = true;
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(d_->wake, &one, sizeof one);
        d_->thread.join();
    }
    for (auto &c : d_->connections) {
        ::close(c->client);
        ::close(c->server);
    }
    d_->connections.clear();
    if (d_->listener >= 0) {
        ::close(d_->listener);
        d_->listener = -1;
    }
    if (d_->wake >= 0) {
        ::close(d_->wake);
        d_->wake = -1;
    }
}

int TripProxy::port() const
{
    return d_->port;
}

QString TripProxy::errorString() const
{
    return d_->error;
}

void TripProxy::setRoundTripMs(int ms)
{
    d_->halfTripUs = std::max(0, ms) * 500;
}

int TripProxy::roundTripMs() const
{
    return d_->halfTripUs / 500;
}

void TripProxy::reset()
{
    std::lock_guard lock(d_->mutex);
    d_->records.clear();
    ++d_->generation;
}

QList<TripProxy::Trip> TripProxy::trips() const
{
    std::vector<Record> copy;
    {
        std::lock_guard lock(d_->mutex);
        copy = d_->records;
    }
    QList<Trip> trips;
    for (const Record &r : copy) {
        trips.append(r.decoded());
    }
    return trips;
}

QList<TripProxy::Trip> TripProxy::takeTrips()
{
    std::vector<Record> taken;
    {
        std::lock_guard lock(d_->mutex);
        taken.swap(d_->records);
        ++d_->generation;
    }
    QList<Trip> trips;
    for (const Record &r : taken) {
        trips.append(r.decoded());
    }
    return trips;
}

int TripProxy::tripCount() const
{
    std::lock_guard lock(d_->mutex);
    return int(d_->records.size());
}

bool TripProxy::waitQuiet(int quietMs, int timeoutMs) const
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto quiet = std::chrono::milliseconds(quietMs);
    while (Clock::now() < deadline) {
        const Clock::time_point last{Clock::duration(d_->lastMoveNs.load())};
        if (d_->queuedBytes == 0 && Clock::now() - last >= quiet) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

QString TripProxy::describe(const QList<Trip> &trips)
{
    QString text = QStringLiteral("%1 round trips:").arg(trips.size());
    for (qsizetype i = 0; i < trips.size(); ++i) {
        const Trip &t = trips[i];
        text += QStringLiteral("\n  %1. [connection %2] %3, %4 B up, %5 B down")
                    .arg(i + 1)
                    .arg(t.connection)
                    .arg(t.phase)
                    .arg(t.clientBytes)
                    .arg(t.serverBytes);
        if (!t.text.isEmpty()) {
            text += QStringLiteral(": ") + t.text;
        }
    }
    return text;
}

void TripProxy::Private::run()
{
    std::vector<pollfd> fds;
    while (!stopping) {
        // What is due goes on; what comes after it waits its time.
        Clock::time_point now = Clock::now();
        Clock::time_point nextDue = Clock::time_point::max();
        for (auto &c : connections) {
            flush(*c, c->up, c->server);
            flush(*c, c->down, c->client);
            for (const Link *link : {&c->up, &c->down}) {
                if (!link->blocked && !link->queue.empty()) {
                    nextDue = std::min(nextDue, link->queue.front().due);
                }
            }
        }
        // A connection ends once both directions have ended, or at its first failure.
        for (auto it = connections.begin(); it != connections.end();) {
            Connection &c = **it;
            if (c.dead || (c.up.shut && c.down.shut)) {
                queuedBytes -= c.up.queued + c.down.queued;
                ::close(c.client);
                ::close(c.server);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }

        fds.clear();
        fds.push_back({wake, POLLIN, 0});
        fds.push_back({listener, POLLIN, 0});
        for (auto &c : connections) {
            const short toClient = c->down.blocked ? POLLOUT : 0;
            const short toServer = c->up.blocked ? POLLOUT : 0;
            const short fromClient = !c->up.readEnded && c->up.queued < queueCap ? POLLIN : 0;
            const short fromServer = !c->down.readEnded && c->down.queued < queueCap ? POLLIN : 0;
            fds.push_back({c->client, short(fromClient | toClient), 0});
            fds.push_back({c->server, short(fromServer | toServer), 0});
        }
        timespec timeout{};
        timespec *wait = nullptr;
        if (nextDue != Clock::time_point::max()) {
            now = Clock::now();
            const auto left = std::max(Clock::duration::zero(), nextDue - now);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = time_t(ns / 1000000000);
            timeout.tv_nsec = long(ns % 1000000000);
            wait = &timeout;
        }
        if (::ppoll(fds.data(), fds.size(), wait, nullptr) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents != 0) {
            quint64 count = 0;
            [[maybe_unused]] const ssize_t got = ::read(wake, &count, sizeof count);
        }
        // The connections polled are the first ones of the list: accept() adds at its end.
        const size_t polled = connections.size();
        for (size_t i = 0; i < polled; ++i) {
            Connection &c = *connections[i];
            const pollfd &client = fds[2 + 2 * i];
            const pollfd &server = fds[3 + 2 * i];
            if ((client.revents & POLLOUT) != 0) {
                c.down.blocked = false;
            }
            if ((server.revents & POLLOUT) != 0) {
                c.up.blocked = false;
            }
            for (const bool fromClient : {true, false}) {
                const pollfd &p = fromClient ? client : server;
                if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                if ((p.events & POLLIN) != 0) {
                    readFrom(c, fromClient);
                } else if ((p.revents & POLLERR) != 0 || (fromClient ? c.up : c.down).readEnded) {
                    // A side that hung up after its end was read: nothing more can pass.
                    c.dead = true;
                }
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            accept();
        }
    }
}

void TripProxy::Private::accept()
{
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        // The server is on loopback: a blocking connect returns at once.
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(targetPort));
        const QByteArray host = targetHost.toLatin1();
        if (server < 0 || ::inet_pton(AF_INET, host.constData(), &address.sin_addr) != 1 ||
            ::connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            if (server >= 0) {
                ::close(server);
            }
            ::close(client);
            continue;
        }
        ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
        // Each chunk goes on as it is due, as a network would carry it; Nagle's wait would
        // add a delay of its own to the one the proxy plays.
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Connection>();
        c->id = nextId++;
        c->client = client;
        c->server = server;
        connections.push_back(std::move(c));
        moved();
    }
}

void TripProxy::Private::readFrom(Connection &c, bool fromClient)
{
    Link &link = fromClient ? c.up : c.down;
    const int from = fromClient ? c.client : c.server;
    char buffer[65536];
    const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    const Clock::time_point due = Clock::now() + std::chrono::microseconds(halfTripUs.load());
    moved();
    if (got <= 0) {
        // The sender closed (or failed): the receiver hears of it once what came before is
        // through.
        link.readEnded = true;
        link.queue.push_back({due, {}, 0, true});
        return;
    }
    if (fromClient) {
        noteClientBytes(c, buffer, got);
    } else {
        noteServerBytes(c, got);
    }
    link.queue.push_back({due, QByteArray(buffer, got), 0, false});
    link.queued += got;
    queuedBytes += got;
}

void TripProxy::Private::flush(Connection &c, Link &link, int to)
{
    const Clock::time_point now = Clock::now();
    while (!link.blocked && !link.queue.empty() && link.queue.front().due <= now) {
        Chunk &chunk = link.queue.front();
        if (chunk.end) {
            ::shutdown(to, SHUT_WR);
            link.shut = true;
            link.queue.pop_front();
            continue;
        }
        const ssize_t sent = ::send(to, chunk.bytes.constData() + chunk.sent,
                                    size_t(chunk.bytes.size() - chunk.sent), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                link.blocked = true;
            } else if (errno != EINTR) {
                c.dead = true;
                return;
            }
            continue;
        }
        moved();
        chunk.sent += sent;
        link.queued -= sent;
        queuedBytes -= sent;
        if (chunk.sent == chunk.bytes.size()) {
            link.queue.pop_front();
        }
    }
}

void TripProxy::Private::noteClientBytes(Connection &c, const char *data, qsizetype size)
{
    std::lock_guard lock(mutex);
    if (c.serverSpoke || c.generation != generation) {
        Record record;
        record.trip.connection = c.id;
        records.push_back(record);
        c.trip = qsizetype(records.size()) - 1;
        c.generation = generation;
        c.serverSpoke = false;
    }
    Record &record = records[size_t(c.trip)];
    record.trip.clientBytes += size;
    parse(c, &record, data, size);
}

void TripProxy::Private::noteServerBytes(Connection &c, qsizetype size)
{
    std::lock_guard lock(mutex);
    c.serverSpoke = true;
    if (c.generation == generation && c.trip >= 0) {
        records[size_t(c.trip)].trip.serverBytes += size;
    }
}

// Follows the client's stream unit by unit (a TDS packet or a TLS record), whatever the
// chunks it comes in, so that each trip is named by the message that begins in it.
void TripProxy::Private::parse(Connection &c, Record *record, const char *data, qsizetype size)
{
    ClientStream &s = c.stream;
    while (size > 0) {
        if (s.bodyLeft == 0) {
            const qsizetype headerSize =
                isTlsRecord(quint8(s.header.isEmpty() ? data[0] : s.header[0])) ? 5 : 8;
            const qsizetype take = std::min(headerSize - s.header.size(), size);
            s.header.append(data, take);
            data += take;
            size -= take;
            if (s.header.size() < headerSize) {
                return;
            }
            unitBegins(c, record);
            s.header.clear();
            if (s.bodyLeft > 0) {
                continue;
            }
        } else {
            const qsizetype take = qsizetype(std::min<qint64>(s.bodyLeft, size));
            if (s.capturing && !record->payloadDone) {
                record->payload.append(
                    data,
                    std::min(take, std::max<qsizetype>(0, payloadCap - record->payload.size())));
            }
            data += take;
            size -= take;
            s.bodyLeft -= take;
        }
        if (s.bodyLeft == 0 && s.lastOfMessage && s.capturing) {
            s.capturing = false;
            record->payloadDone = true;
        }
    }
}

void TripProxy::Private::unitBegins(Connection &c, Record *record)
{
    ClientStream &s = c.stream;
    const quint8 type = quint8(s.header[0]);
    QString &phase = record->trip.phase;
    if (isTlsRecord(type)) {
        s.bodyLeft = bigEndian16(s.header, 3);
        s.lastOfMessage = false;
        // With only the login encrypted, LOGIN7 is the first application data after the
        // handshake; anything else is TLS of its own.
        const bool login = type == tlsApplicationData && !s.loginSeen;
        s.loginSeen = s.loginSeen || login;
        if (phase.isEmpty()) {
            phase = login ? QStringLiteral("LOGIN7") : QStringLiteral("TLS");
        }
        return;
    }
    const quint8 status = quint8(s.header[1]);
    s.bodyLeft = std::max(0, int(bigEndian16(s.header, 2)) - 8);
    const bool begins = !s.messageOpen;
    s.messageOpen = (status & 0x01) == 0;
    s.lastOfMessage = !s.messageOpen;
    if (!begins) {
        return;
    }
    QString name;
    switch (type) {
    case tdsPrelogin:
        // FreeTDS carries the TLS handshake in PRELOGIN packets after the first.
        name = s.preloginSeen ? QStringLiteral("TLS") : QStringLiteral("PRELOGIN");
        s.preloginSeen = true;
        break;
    case tdsLogin7:
        name = QStringLiteral("LOGIN7");
        s.loginSeen = true;
        break;
    case tdsBatch:
        name = QStringLiteral("SQL");
        break;
    case tdsRpc:
        name = QStringLiteral("RPC");
        break;
    case tdsTransaction:
        name = QStringLiteral("TM");
        break;
    case tdsAttention:
        name = QStringLiteral("ATTENTION");
        break;
    default:
        name = QStringLiteral("type 0x%1").arg(type, 2, 16, QLatin1Char('0'));
    }
    if (!phase.isEmpty()) {
        // A trip is named by its first message; a second one in it is not read.
        s.capturing = false;
        return;
    }
    phase = name;
    record->messageType = type;
    s.capturing = type == tdsBatch || type == tdsRpc || type == tdsTransaction;
    if (s.capturing && s.bodyLeft == 0 && s.lastOfMessage) {
        s.capturing = false;
        record->payloadDone = true;
    }
}
