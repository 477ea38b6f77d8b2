#pragma once

#include "db/driver.h"

#include <QString>
#include <functional>
#include <memory>

namespace db {

/// The protocols a connection can speak, by the names the logins give them. Each driver
/// folder registers its own; adding a protocol touches the factory's list here and the
/// driver's folder, nothing else.
namespace protocols {
/// The DB-Library protocol, for SQL Server 2005 and later.
inline QString freeTds()
{
    return QStringLiteral("FreeTDS_MsSQL>=2005");
}
/// The connection-string protocol.
inline QString odbc()
{
    return QStringLiteral("ado");
}
} // namespace protocols

using DriverCreator = std::function<std::unique_ptr<Driver>()>;

/// Registers a driver under a protocol name (compared without regard to case). Drivers
/// call it from a static registrar in their own folder.
bool registerDriver(const QString &protocol, DriverCreator create);

/// A new, closed driver for the protocol. Throws DbError for a protocol nobody registered.
std::unique_ptr<Driver> createDriver(const QString &protocol);

} // namespace db
