#pragma once

#include "db/catalog.h"
#include "db/driver.h"
#include "db/driver_factory.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace db {

class Dataset;

/// The window's one connection (`conn`). Both logins set its properties and open it; the
/// data pages run their statements on it. Setting a property only stores it: the value
/// counts from the next connect().
class Connection : public QObject
{
    Q_OBJECT

public:
    /// The DB-Library protocol, for SQL Server 2005 and later.
    static QString freeTdsProtocol() { return protocols::freeTds(); }

    explicit Connection(QObject *parent = nullptr);
    ~Connection() override;

    void setProtocol(const QString &protocol) { protocol_ = protocol; }
    void setHostName(const QString &hostName) { params_.hostName = hostName; }
    void setPort(int port) { params_.port = port; }
    void setDatabase(const QString &database) { params_.database = database; }
    void setUser(const QString &user) { params_.user = user; }
    void setPassword(const QString &password) { params_.password = password; }
    void setLibraryLocation(const QString &location) { params_.libraryLocation = location; }

    const QString &protocol() const { return protocol_; }
    const QString &hostName() const { return params_.hostName; }
    int port() const { return params_.port; }
    const QString &database() const { return params_.database; }
    const QString &user() const { return params_.user; }
    const QString &libraryLocation() const { return params_.libraryLocation; }

    /// True exactly while the connection is open.
    bool connected() const;

    /// Opens the connection with the current properties and emits afterConnect. Does
    /// nothing when already open. Throws DbError; after a failure the connection is
    /// closed and afterConnect was not emitted.
    void connect();

    /// Does nothing, and emits nothing, when closed. Otherwise closes every registered
    /// dataset (their errors are ignored), ends the session, then emits afterDisconnect.
    void disconnect();

    /// Empties list, then appends the names the server's table catalog lists, in its
    /// order. The rows still pending for an open dataset are read first. Throws DbError.
    void getTableNames(const QString &pattern, QStringList &list);

    /// Runs a statement text on the open connection, logging in again first when the
    /// client library reports the session dead. Every registered dataset reads the rows
    /// it still has pending first, since the session has room for one active result.
    /// Throws DbError.
    std::unique_ptr<ResultStream> execute(const QString &sql);

    /// Runs a statement text on the session as it is, never logging in again: for the
    /// undo after a failed statement, which means nothing on a new session (the old one's
    /// transaction went with its link) and must not keep the user waiting on a login to a
    /// server that just stopped answering. Throws DbError, the link's loss included.
    std::unique_ptr<ResultStream> executeInSession(const QString &sql);

    void registerDataset(Dataset *dataset);
    void unregisterDataset(Dataset *dataset);

    /// The open driver, or nullptr while closed.
    Driver *driver() { return driver_.get(); }

    /// The database the session is in now; empty when closed or when the driver cannot
    /// tell.
    QString currentDatabase() const
    {
        return driver_ != nullptr ? driver_->currentDatabase() : QString();
    }

    /// What the session reported after its login (empty where the protocol reads none).
    const catalog::SessionFacts &sessionFacts() const { return facts_; }

    /// Asks the login, statement or fetch in progress to stop (see Driver::requestCancel).
    void requestCancel();

    /// Names the place the open session logged in to: a digest of the protocol, server,
    /// database and user, the same for every login there, so that rows read at one place
    /// are never written to another, and are again after a login back there.
    const QByteArray &place() const { return place_; }

signals:
    void afterConnect();
    void afterDisconnect();
    /// The session was found dead and could not be logged in again: it is closed (after
    /// afterDisconnect) and message says so, with the library's words.
    void connectionLost(const QString &message);

private:
    /// listTables: the table list is read with the session facts, for the login's own
    /// getTableNames() to take without a round trip of its own.
    void openSession(Driver &driver, bool listTables = false);
    void closeSession(Driver &driver);
    Driver &liveDriver();
    void fetchPendingRows();
    /// lost: the session died under the datasets (Dataset::sessionLost) rather than being
    /// closed by a disconnect.
    void endSession(bool lost = false);

    QString protocol_ = freeTdsProtocol();
    ConnectParams params_;
    std::unique_ptr<Driver> driver_;
    catalog::SessionFacts facts_;
    // The list read with the login's facts, until the first getTableNames() takes it or
    // anything else is sent.
    std::optional<QStringList> loginTables_;
    QList<Dataset *> datasets_;
    // A digest, not the parts: the ODBC page's database is a connection string holding
    // the password, which is copied nowhere.
    QByteArray place_;
};

} // namespace db
