#include "db/connection.h"

#include "db/dataset.h"
#include "db/db_error.h"

#include <QCryptographicHash>
#include <optional>
#include <utility>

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

void Connection::openSession(Driver &driver, bool listTables)
{
    loginTables_.reset();
    ConnectParams params = params_;
    if (driver.takesConnectionString()) {
        params.connectionString = std::exchange(params.database, QString());
    }
    driver.open(params);
    const SessionTraits traits = driver.sessionTraits();
    const catalog::Execute execute = [&driver](const QString &sql) { return driver.execute(sql); };
    try {
        if (!traits.afterLogin.isEmpty()) {
            execute(traits.afterLogin)->readToEnd();
        }
        facts_ = traits.readsSessionFacts
                     ? catalog::readSessionFacts(execute, listTables ? &loginTables_ : nullptr)
                     : catalog::SessionFacts();
    } catch (...) {
        driver.close();
        throw;
    }
}

void Connection::closeSession(Driver &driver)
{
    if (driver.isOpen() && driver.isAlive() && driver.sessionTraits().rollsBackOnClose) {
        catalog::rollbackOpenTransaction(
            [&driver](const QString &sql) { return driver.execute(sql); });
    }
    driver.close();
    facts_ = catalog::SessionFacts();
    loginTables_.reset();
}

void Connection::connect()
{
    if (connected()) {
        return;
    }
    driver_.reset();
    std::unique_ptr<Driver> driver = createDriver(protocol_);
    // Whoever logs in shows the table list next.
    openSession(*driver, true);
    driver_ = std::move(driver);
    QCryptographicHash place(QCryptographicHash::Sha256);
    for (const QString &part : {protocol_, params_.hostName, QString::number(params_.port),
                                params_.database, params_.user, params_.libraryLocation}) {
        place.addData(part.toUtf8());
        place.addData(QByteArrayView("\0", 1));
    }
    place_ = place.result();
    emit afterConnect();
}

void Connection::disconnect()
{
    if (connected()) {
        endSession();
    }
}

void Connection::endSession(bool lost)
{
    // A copy: a dataset may unregister itself while it closes.
    const QList<Dataset *> datasets = datasets_;
    for (Dataset *dataset : datasets) {
        try {
            if (lost) {
                dataset->sessionLost();
            } else {
                dataset->abandon();
            }
        } catch (...) {
            // The session ends anyway; a dataset that cannot close cleanly has nothing
            // left to lose.
        }
    }
    if (driver_ != nullptr) {
        closeSession(*driver_);
        driver_.reset();
    }
    emit afterDisconnect();
}

Driver &Connection::liveDriver()
{
    if (!connected()) {
        throw DbError(ErrorKind::Tool, QStringLiteral("The connection is not open."));
    }
    if (!driver_->isAlive()) {
        // The link broke since the last statement: log in again with the same
        // properties, without telling anyone. A failure leaves the connection closed.
        std::optional<DbError> failure;
        try {
            driver_->close();
            openSession(*driver_);
        } catch (const DbError &e) {
            failure = e;
        }
        if (failure) {
            // Named as what it is: the words of the failed login alone would read as if the
            // user had asked for one.
            const QString message =
                failure->kind() == ErrorKind::LostConnection
                    ? failure->message()
                    : cancelTexts::lost() + QStringLiteral("\r\n") + failure->message();
            endSession(true);
            emit connectionLost(message);
            throw DbError(ErrorKind::LostConnection, message, failure->serverMessages());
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
    if (pattern.isEmpty() && loginTables_.has_value() && connected() && driver_->isAlive()) {
        list = std::move(*loginTables_);
        loginTables_.reset();
        return;
    }
    loginTables_.reset();
    fetchPendingRows();
    Driver &driver = liveDriver();
    bool ownCatalog = false;
    try {
        // The client library's own catalog call, where it has one; a failure there lists
        // nothing rather than failing the login.
        if (std::unique_ptr<ResultStream> own = driver.tables()) {
            ownCatalog = true;
            list = catalog::readTableNames(*own);
        }
    } catch (const DbError &) {
        list.clear();
        return;
    }
    if (ownCatalog) {
        return;
    }
    std::unique_ptr<ResultStream> results = driver.execute(catalog::tablesStatement(pattern));
    list = catalog::readTableNames(*results);
}

std::unique_ptr<ResultStream> Connection::execute(const QString &sql)
{
    loginTables_.reset();
    fetchPendingRows();
    return liveDriver().execute(sql);
}

std::unique_ptr<ResultStream> Connection::executeInSession(const QString &sql)
{
    if (!connected() || !driver_->isAlive()) {
        throw DbError(ErrorKind::LostConnection, cancelTexts::lost());
    }
    loginTables_.reset();
    fetchPendingRows();
    return driver_->execute(sql);
}

void Connection::requestCancel()
{
    if (driver_ != nullptr) {
        driver_->requestCancel();
    }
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
