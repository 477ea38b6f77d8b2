#pragma once

#include <QString>

class QLineEdit;
class QRadioButton;

/// The login fields that survive a restart, and where the file that keeps them lives.
namespace settings {

/// The fields kept in the settings file. The password fields are not among them: no
/// password is ever read from the file or written to it.
struct FormFields
{
    QLineEdit *edAdoHost, *edAdoDb, *edAdoUsr, *edAdoConn1, *edAdoConn2, *edAdoConn3;
    QRadioButton *rbAdoConn1, *rbAdoConn2, *rbAdoConn3;
    QLineEdit *edTdsHost, *edTdsPort, *edTdsDb, *edTdsUsr, *edTdsLib;
};

/// The executable's path with its extension replaced by ".ini". The extension starts at the
/// last dot of the file name; a name without one, or whose only dot is its first character,
/// gets ".ini" appended.
QString iniPathFor(const QString &executablePath);

/// Where the settings file named besideExecutable really lives: there whenever the file
/// exists or its folder takes new files (or does not exist yet); otherwise, as for an
/// installed program whose folder its user cannot write, a file of the same name in the
/// user's configuration folder (QStandardPaths::AppConfigLocation).
QString settingsLocation(const QString &besideExecutable);

/// The running executable's settings file, after settingsLocation().
QString defaultSettingsFile();

/// Reads the file into the fields; a missing key leaves the field's default, a missing file
/// leaves every default. Throws IniError when the file exists but cannot be read; the fields
/// are then untouched.
void loadFields(const QString &fileName, const FormFields &fields);

/// Writes the fields into the file, which is replaced at once. Throws IniError; the old
/// file is then untouched.
void saveFields(const QString &fileName, const FormFields &fields);

} // namespace settings
