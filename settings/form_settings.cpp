#include "settings/form_settings.h"

#include "settings/ini_file.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <algorithm>

namespace settings {

namespace {

// The section names differ in case on purpose: files written on Windows have them so.
const QString adoSection = QStringLiteral("ado");
const QString tdsSection = QStringLiteral("Tds");

// Creating a file is the only honest answer to "can I write here": permission bits, ACLs,
// read-only mounts and a root without the override capability all say yes or no alike.
bool folderTakesFiles(const QString &folder)
{
    QTemporaryFile probe(folder + QStringLiteral("/.settings-probe-XXXXXX"));
    return probe.open();
}

// Checking one button of an exclusive group unchecks the others, but Qt refuses to uncheck
// the checked one; a "Selection" outside 1..3 must leave all three unchecked.
void setCheckedFreely(QRadioButton *button, bool checked)
{
    const bool exclusive = button->autoExclusive();
    button->setAutoExclusive(false);
    button->setChecked(checked);
    button->setAutoExclusive(exclusive);
}

} // namespace

QString iniPathFor(const QString &executablePath)
{
    qsizetype nameStart = executablePath.lastIndexOf(u'/') + 1;
#ifdef Q_OS_WIN
    nameStart = std::max(nameStart, executablePath.lastIndexOf(u'\\') + 1);
#endif
    const qsizetype dot = executablePath.lastIndexOf(u'.');
    if (dot > nameStart) {
        return executablePath.first(dot) + QStringLiteral(".ini");
    }
    return executablePath + QStringLiteral(".ini");
}

QString settingsLocation(const QString &besideExecutable)
{
    const QFileInfo file(besideExecutable);
    if (file.exists()) {
        return besideExecutable;
    }
    const QString folder = file.absolutePath();
    if (!QFileInfo(folder).isDir() || folderTakesFiles(folder)) {
        return besideExecutable;
    }
    const QString userFolder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    if (userFolder.isEmpty()) {
        return besideExecutable;
    }
    return userFolder + u'/' + file.fileName();
}

QString defaultSettingsFile()
{
    return settingsLocation(iniPathFor(QCoreApplication::applicationFilePath()));
}

void loadFields(const QString &fileName, const FormFields &fields)
{
    const IniFile ini(fileName);

    fields.edAdoHost->setText(ini.readString(adoSection, QStringLiteral("Host"), QString()));
    fields.edAdoDb->setText(ini.readString(adoSection, QStringLiteral("Database"), QString()));
    fields.edAdoUsr->setText(ini.readString(adoSection, QStringLiteral("User"), QString()));
    // The templates default to what the form gave them.
    fields.edAdoConn1->setText(
        ini.readString(adoSection, QStringLiteral("ConnectionString1"), fields.edAdoConn1->text()));
    fields.edAdoConn2->setText(
        ini.readString(adoSection, QStringLiteral("ConnectionString2"), fields.edAdoConn2->text()));
    fields.edAdoConn3->setText(
        ini.readString(adoSection, QStringLiteral("ConnectionString3"), fields.edAdoConn3->text()));

    const int selection = ini.readInteger(adoSection, QStringLiteral("Selection"), 1);
    setCheckedFreely(fields.rbAdoConn1, selection == 1);
    setCheckedFreely(fields.rbAdoConn2, selection == 2);
    setCheckedFreely(fields.rbAdoConn3, selection == 3);

    fields.edTdsHost->setText(ini.readString(tdsSection, QStringLiteral("Host"), QString()));
    fields.edTdsPort->setText(
        ini.readString(tdsSection, QStringLiteral("Port"), fields.edTdsPort->text()));
    fields.edTdsDb->setText(ini.readString(tdsSection, QStringLiteral("Database"), QString()));
    fields.edTdsUsr->setText(ini.readString(tdsSection, QStringLiteral("User"), QString()));
    // The library's path has always been stored under "ConnectionString"; files rely on it.
    fields.edTdsLib->setText(
        ini.readString(tdsSection, QStringLiteral("ConnectionString"), fields.edTdsLib->text()));
}

void saveFields(const QString &fileName, const FormFields &fields)
{
    IniFile ini(fileName);

    ini.writeString(adoSection, QStringLiteral("Host"), fields.edAdoHost->text());
    ini.writeString(adoSection, QStringLiteral("Database"), fields.edAdoDb->text());
    ini.writeString(adoSection, QStringLiteral("User"), fields.edAdoUsr->text());
    ini.writeString(adoSection, QStringLiteral("ConnectionString1"), fields.edAdoConn1->text());
    ini.writeString(adoSection, QStringLiteral("ConnectionString2"), fields.edAdoConn2->text());
    ini.writeString(adoSection, QStringLiteral("ConnectionString3"), fields.edAdoConn3->text());

    // The last checked button wins; none checked is written as 1.
    int selection = 1;
    if (fields.rbAdoConn1->isChecked()) {
        selection = 1;
    }
    if (fields.rbAdoConn2->isChecked()) {
        selection = 2;
    }
    if (fields.rbAdoConn3->isChecked()) {
        selection = 3;
    }
    ini.writeInteger(adoSection, QStringLiteral("Selection"), selection);

    ini.writeString(tdsSection, QStringLiteral("Host"), fields.edTdsHost->text());
    ini.writeString(tdsSection, QStringLiteral("Port"), fields.edTdsPort->text());
    ini.writeString(tdsSection, QStringLiteral("Database"), fields.edTdsDb->text());
    ini.writeString(tdsSection, QStringLiteral("User"), fields.edTdsUsr->text());
    ini.writeString(tdsSection, QStringLiteral("ConnectionString"), fields.edTdsLib->text());

    // Once for all twelve keys: the file is never left with some fields new and some old.
    ini.updateFile();
}

} // namespace settings
