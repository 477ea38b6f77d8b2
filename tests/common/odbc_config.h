#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class TestServer;

/// unixODBC's configuration for one test process, in files of its own: a driver entry
/// for FreeTDS's ODBC driver in odbcinst.ini and data sources for the test server's
/// sample database in odbc.ini, both readable by the owner only, named to the driver
/// manager through ODBCSYSINI and ODBCINI. No password is written.
class OdbcTestConfig
{
public:
    /// The name the driver entry is registered under.
    static QString driverName() { return QStringLiteral("FreeTDS probe test"); }

    /// Writes the files and sets the variables; false, with errorString(), when a file
    /// cannot be written. Every name in dataSources gets an entry for the sample database.
    bool install(const TestServer &server, const QString &driverLibrary,
                 const QStringList &dataSources);

    QString errorString() const { return error_; }
    QString folder() const { return dir_.path(); }

private:
    bool writePrivate(const QString &name, const QByteArray &text);

    QTemporaryDir dir_;
    QString error_;
};
