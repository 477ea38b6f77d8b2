#pragma once

#include <QList>
#include <QString>
#include <memory>

/// A TCP proxy on loopback between the tool and the test server that plays a network: each
/// direction is held back by half a round trip (a chunk read at t goes on at t + rtt/2, in
/// the order read), and the proxy counts the round trips the client makes.
///
/// A round trip is a burst of client bytes and the server's answer to it: a new one begins
/// each time the client sends after the server has sent (and with a connection's first
/// bytes). How the bytes fall into TCP chunks does not matter: a message or its answer in
/// several chunks is still one trip. Each trip is named by the first TDS message the client
/// begins in it: PRELOGIN, TLS (the handshake FreeTDS wraps in PRELOGIN packets), LOGIN7
/// (also when it travels as a bare TLS record after the handshake), SQL (a batch, with its
/// first characters), RPC (with the procedure), TM (a transaction manager request) or
/// ATTENTION.
///
/// The proxy runs on a thread of its own; every public function may be called from any
/// other thread.
///
///     TripProxy proxy(server.host(), server.port());
///     QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));
///     ... point the client at proxy.host():proxy.port() ...
///     proxy.reset();
///     ... act ...
///     proxy.waitQuiet();
///     QVERIFY2(proxy.tripCount() == 1, qPrintable(TripProxy::describe(proxy.trips())));
class TripProxy
{
public:
    /// One round trip.
    struct Trip
    {
        int connection = 0;     // 1 for the first connection the proxy took, 2 for the next...
        QString phase;          // PRELOGIN, TLS, LOGIN7, SQL, RPC, TM, ATTENTION, ...
        QString text;           // a batch's first characters, a procedure's name, a TM request
        QString statement;      // a batch's whole text (up to 64 KiB), for replaying it
        qint64 clientBytes = 0; // client to server, TDS headers included
        qint64 serverBytes = 0; // server to client
    };

    TripProxy(const QString &targetHost, int targetPort);
    ~TripProxy();
    TripProxy(const TripProxy &) = delete;
    TripProxy &operator=(const TripProxy &) = delete;

    /// Listens on a free loopback port and starts the proxy's thread. False, with
    /// errorString(), when no port could be had.
    bool start();
    /// Closes every connection and the listener, and ends the thread.
    void stop();

    QString host() const { return QStringLiteral("127.0.0.1"); }
    int port() const;
    QString errorString() const;

    /// The round trip the proxy adds, 0 for none; for the chunks read from now on.
    void setRoundTripMs(int ms);
    int roundTripMs() const;

    /// Forgets the trips so far; the next client bytes on any connection begin a new one.
    void reset();
    /// The trips since the start or the last reset, in their order.
    QList<Trip> trips() const;
    /// The trips so far, and a reset.
    QList<Trip> takeTrips();
    int tripCount() const;

    /// Waits until nothing waits in the proxy to be sent and no byte has moved for quietMs.
    /// A client that sends something it does not wait the answer of (a cancel, a close) may
    /// still be on its way when the action that sent it returns. False after timeoutMs.
    bool waitQuiet(int quietMs = 50, int timeoutMs = 10000) const;

    /// One line a trip: its number, connection, phase, bytes each way and text; for a
    /// failure message.
    static QString describe(const QList<Trip> &trips);

private:
    struct Record;
    struct Private;
    std::unique_ptr<Private> d_;
};
