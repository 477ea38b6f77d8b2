/*
 * Maps lower-cased protocol names to driver creators: registerDriver adds an entry or replaces one
 * of the same name, and createDriver looks the name up, throws DbError when none is found, and
 * calls the creator.
 */
#include "db/driver_factory.h"

#include "db/db_error.h"

#include <QHash>

namespace db {

namespace {

QHash<QString, DriverCreator> &registry()
{
    // Made on first use, so registrars running in other files' static initialization find it
    // ready.
    static QHash<QString, DriverCreator> drivers;
    return drivers;
}

} // namespace

bool registerDriver(const QString &protocol, DriverCreator create)
{
    registry().insert(protocol.toLower(), std::move(create));
    return true;
}

std::unique_ptr<Driver> createDriver(const QString &protocol)
{
    const auto found = registry().constFind(protocol.toLower());
    if (found == registry().constEnd()) {
        throw DbError(ErrorKind::Tool,
                      QStringLiteral("The protocol \"%1\" is not supported.").arg(protocol));
    }
    return (*found)();
}

} // namespace db
