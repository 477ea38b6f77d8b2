#pragma once

// The names of the tool's two drivers, as the suites that run one table of cases over both
// name their rows.

#include <QString>

namespace probetest {

inline const QString &dbLibraryDriver()
{
    static const QString name = QStringLiteral("DB-Library");
    return name;
}

inline const QString &odbcDriver()
{
    static const QString name = QStringLiteral("ODBC");
    return name;
}

} // namespace probetest
