#pragma once

#include <QString>
#include <QStringList>

namespace db {

/// The table a statement's rows come from, as far as the write-back needs it.
struct SelectSource
{
    /// The name's parts as written, unquoted: [database, [schema,]] table. Empty when the
    /// rows cannot be traced to one table.
    QStringList table;
    /// Why the rows cannot be written back, in the user's words; empty when they can.
    QString reason;
};

/// Reads a plain SELECT of one table: `SELECT [TOP n] * | column, ... FROM name [alias]
/// [WHERE ...] [ORDER BY ...]`. Anything that makes a result row other than a row of that
/// table (joins, several tables, derived tables, expressions or renamed columns, DISTINCT,
/// GROUP BY, UNION and the like, a second statement) gives a reason instead of a table.
SelectSource singleTableOf(const QString &sql);

/// Whether the text may run statements after its first one (a batch). Errs on the side
/// of yes: a false yes costs reading the rest of a result, a false no would skip a
/// statement the user asked for.
bool mayHoldSeveralStatements(const QString &sql);

} // namespace db
