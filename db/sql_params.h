#pragma once

#include <QString>

namespace db {

/// The text a query sends for the statement text the user gave it.
///
/// A colon outside quoted literals ('..', N'..'), quoted identifiers ([..], "..") and
/// comments (-- to the end of the line, /* .. */ nested as the server nests them) starts
/// a parameter marker: `:name` (a letter or _ first, then letters, digits and _), `:123`
/// or `:"quoted name"`. Nothing ever gives a parameter a value, so each marker is sent as
/// NULL. Two colons in a row are T-SQL's own (SCHEMA::name, type::method) and are sent as
/// they stand. A colon that ends the text is dropped. Any other colon throws
/// DbError("Incorrect token followed by \":\"").
///
/// A blank text is returned as it is: running it is what fails. Pure; no server involved.
QString prepareStatementText(const QString &text);

} // namespace db
