#pragma once

#include "db/result_stream.h"

#include <QString>
#include <QStringList>
#include <memory>

namespace db {

/// What a login hands to a driver. Each protocol reads the fields it needs: DB-Library
/// uses all of them; a connection-string driver takes the finished string from
/// database and the user and password as separate arguments.
struct ConnectParams
{
    QString hostName;
    int port = 0;
    QString database;
    QString user;
    QString password;
    QString libraryLocation;
};

/// One protocol's way to a server. The connection owns exactly one open driver at a time
/// and never knows which protocol is behind it.
class Driver
{
public:
    virtual ~Driver() = default;

    /// Logs in. Throws DbError with the user-facing text; after a failure nothing the
    /// attempt made is left open. The driver does not keep params.password.
    virtual void open(const ConnectParams &params) = 0;

    /// Ends the session. Never throws; does nothing when not open.
    virtual void close() = 0;

    virtual bool isOpen() const = 0;

    /// False when the client library reports the session dead (the link broke), so the
    /// connection can log in again before the next statement.
    virtual bool isAlive() const = 0;

    /// True while a result stream of this driver still has rows or results pending.
    virtual bool isBusy() const = 0;

    /// The names the server's table catalog lists, in catalog order: tables, views and
    /// system tables alike, without schema. An empty pattern lists every name.
    virtual QStringList tableNames(const QString &pattern) = 0;

    /// Sends a statement text as it stands and returns its results. Throws DbError when
    /// the first statement of the text fails.
    virtual std::unique_ptr<ResultStream> execute(const QString &sql) = 0;
};

} // namespace db
