#pragma once

#include "db/result_stream.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

namespace db {

class Connection;

/// Writes one changed row of a result back to the table it came from: an INSERT of the
/// values the user gave, an UPDATE of the changed columns only, or a DELETE. The row is
/// found by the table's primary key when the result holds every key column, otherwise by
/// all its columns that the server can compare, with IS NULL for a null value.
///
/// Each statement runs in a transaction of its own, in one batch with its check: when it
/// touches other than exactly one row it is rolled back and the count is reported. The
/// connection commits every other statement by itself, so without this a row that the
/// WHERE clause cannot tell from its twin would change on the server twice over.
class WriteBack
{
public:
    explicit WriteBack(Connection *conn);

    /// The table as the parts of its name ([database, [schema,]] table) and the columns of
    /// the result. Forgets what was known of the table's key.
    void setTarget(const QStringList &table, const QList<Column> &columns);

    void insertRow(const QVariantList &values, const QList<bool> &given);
    void updateRow(const QVariantList &originals, const QVariantList &values,
                   const QList<bool> &changed);
    void deleteRow(const QVariantList &originals);

    /// The statements as they are sent, without the transaction around them.
    QString insertStatement(const QVariantList &values, const QList<bool> &given) const;
    QString updateStatement(const QVariantList &originals, const QVariantList &values,
                            const QList<bool> &changed);
    QString deleteStatement(const QVariantList &originals);

    /// Result columns that find a row: the primary key's, or every comparable column
    /// when the result lacks part of the key. Reads the key the first time.
    QList<int> rowFinders();

    /// The message for a write-back that touched `count` rows.
    static QString countMessage(qint64 count);

private:
    QString tableName() const;
    QString whereClause(const QVariantList &originals);
    void readKey();
    void run(const QString &statement);

    Connection *conn_;
    QStringList table_;
    QList<Column> columns_;
    std::optional<QList<int>> keyColumns_; // empty list: no usable key
};

} // namespace db
