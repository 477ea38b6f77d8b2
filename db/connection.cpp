#include "db/connection.h"

#include "db/dataset.h"
#include "db/db_error.h"
#include "db/dblib_driver.h"

namespace db {

Connection::Connection(QObject *parent) : QObject(parent) {}

Connection::~Connection()
{
    // No afterDisconnect here: whoever listens may be half destroyed already.
    driver_.reset();
}

bool Connection::connected() const
{
    return driver_ != nullptr && driver_->isOpen();
}

std::unique_ptr<Driver> Connection::createDriver() const
{
    if (protocol_.compare(freeTdsProtocol(), Qt::CaseInsensitive) == 0) {
        return std::make_unique<DbLibDriver>();
    }
    throw DbError(QStringLiteral("The protocol \"%1\" is not supported.").arg(protocol_));
}

void Connection::connect()
{
    if (connected()) {
        return;
    }
    driver_.reset();
    std::unique_ptr<Driver> driver = createDriver();
    driver->open(params_);
    driver_ = std::move(driver);
    emit afterConnect();
}

void Connection::disconnect()
{
    if (connected()) {
        endSession();
    }
}

void Connection::endSession()
{
    // A copy: a dataset may unregister itself while it closes.
    const QList<Dataset *> datasets = datasets_;
    for (Dataset *dataset : datasets) {
        try {
            dataset->close();
        } catch (...) {
            // The session ends anyway; a dataset that cannot close cleanly has nothing
            // left to lose.
        }
    }
    if (driver_ != nullptr) {
        driver_->close();
        driver_.reset();
    }
    emit afterDisconnect();
}

Driver &Connection::liveDriver()
{
    if (!connected()) {
        throw DbError(QStringLiteral("The connection is not open."));
    }
    if (!driver_->isAlive()) {
        // The link broke since the last statement: log in again with the same
        // properties, without telling anyone. A failure leaves the connection closed.
        try {
            driver_->close();
            driver_->open(params_);
        } catch (...) {
            endSession();
            throw;
        }
    }
    return *driver_;
}

void Connection::fetchPendingRows()
{
    // Before a dead session is replaced: rows cut short by a broken link must reach the
    // user as the link's error, not vanish with the old session. A copy of the list:
    // fetching may make a dataset close or unregister.
    const QList<Dataset *> datasets = datasets_;
    for (Dataset *dataset : datasets) {
        if (datasets_.contains(dataset)) {
            dataset->fetchPending();
        }
    }
}

void Connection::getTableNames(const QString &pattern, QStringList &list)
{
    list.clear();
    fetchPendingRows();
    list = liveDriver().tableNames(pattern);
}

std::unique_ptr<ResultStream> Connection::execute(const QString &sql)
{
    fetchPendingRows();
    return liveDriver().execute(sql);
}

void Connection::registerDataset(Dataset *dataset)
{
    if (!datasets_.contains(dataset)) {
        datasets_.append(dataset);
    }
}

void Connection::unregisterDataset(Dataset *dataset)
{
    datasets_.removeAll(dataset);
}

} // namespace db
