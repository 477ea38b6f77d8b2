#pragma once

#include "db/result_stream.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

/// What the connection reads from or sends to the server around the user's own work,
/// whatever the protocol: the table list, the session facts read after a login, and the
/// rollback before a session ends. All of it goes through Connection::execute.
namespace db::catalog {

using Execute = std::function<std::unique_ptr<ResultStream>(const QString &)>;

/// The server's catalog procedure for table names: every kind, every schema, in catalog
/// order. An empty pattern lists every name.
QString tablesStatement(const QString &pattern);

/// The TABLE_NAME column of every row of every result, in order.
QStringList readTableNames(ResultStream &results);

/// What a session reported right after its login; empty where the server could not tell.
struct SessionFacts
{
    QString collation;
    QString dateFormat;
    QString serverVersion;
};

/// Reads the facts in one batch, and the table list in the same batch when `tables` is
/// given: over a slow link each request costs a round trip. A server that rejects that
/// batch (one lacking a function or view it names) gets the facts one statement each, so
/// that the others are still read, and `tables` stays unset. Never throws.
SessionFacts readSessionFacts(const Execute &execute, std::optional<QStringList> *tables = nullptr);

/// Rolls back a transaction the session still has open, so that no lock outlives the
/// window's connection. Never throws: closing goes on whatever the server answers.
void rollbackOpenTransaction(const Execute &execute);

} // namespace db::catalog
