#pragma once
// SQL Server type names ("nvarchar(50)", "decimal(18,4)", "datetime2(7)") as SQLite keeps
// them in a column's declared type, read into the type a result column is announced as.

#include "engine.h"

#include <optional>
#include <string>
#include <string_view>

namespace tds::sql {

/// The column description of a SQL Server type name, or nothing for a name this server
/// does not know. Case, blanks, brackets and quotes around the name do not matter.
std::optional<ColumnInfo> parseTypeName(std::string_view text);

/// As parseTypeName, but an unknown or empty name becomes nvarchar(max).
ColumnInfo columnInfoForDeclaredType(std::string_view declared);

/// A type's bare name without length, precision or scale: "nvarchar", "decimal".
const char *baseTypeName(SqlType t);

/// The canonical SQL Server spelling of a column type: "nvarchar(50)", "decimal(10,2)".
std::string typeNameOf(const ColumnInfo &c);

} // namespace tds::sql
