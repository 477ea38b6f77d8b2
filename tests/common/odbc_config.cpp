#include "tests/common/odbc_config.h"

#include "tests/common/test_server.h"

#include <QFile>

bool OdbcTestConfig::writePrivate(const QString &name, const QByteArray &text)
{
    QFile file(dir_.filePath(name));
    // Owner only from the moment it exists: the file never has a wider mode, even briefly.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(text) != text.size()) {
        error_ = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    file.close();
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        error_ = QStringLiteral("cannot restrict %1").arg(file.fileName());
        return false;
    }
    return true;
}

bool OdbcTestConfig::install(const TestServer &server, const QString &driverLibrary,
                             const QStringList &dataSources)
{
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary folder: %1").arg(dir_.errorString());
        return false;
    }
    const QByteArray drivers =
        "[" + driverName().toUtf8() + "]\nDriver = " + driverLibrary.toUtf8() + "\n";
    QByteArray sources;
    for (const QString &name : dataSources) {
        sources += "[" + name.toUtf8() + "]\nDriver = " + driverName().toUtf8() +
                   "\nServer = " + server.host().toUtf8() +
                   "\nPort = " + QByteArray::number(server.port()) +
                   "\nDatabase = sample\nTDS_Version = 7.4\n\n";
    }
    if (!writePrivate(QStringLiteral("odbcinst.ini"), drivers) ||
        !writePrivate(QStringLiteral("odbc.ini"), sources)) {
        return false;
    }
    // ODBCSYSINI's folder holds both files, so the "system" sources are these as well:
    // nothing of the machine's own configuration is read.
    qputenv("ODBCSYSINI", dir_.path().toUtf8());
    qputenv("ODBCINI", dir_.filePath(QStringLiteral("odbc.ini")).toUtf8());
    return true;
}
