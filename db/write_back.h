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
/// Each statement runs in one batch with its check: when it touches other than exactly one
/// row it is undone and the count is reported. The connection commits every other
/// statement by itself, so without this a row that the WHERE clause cannot tell from its
/// twin would change on the server twice over. Outside a transaction the statement has a
/// transaction of its own; inside one the user opened, it works under a savepoint, so that
/// undoing it leaves the user's transaction and earlier work as they were.
///
/// An insert or an update returns the row as the server stored it (identity values,
/// defaults, rounded dates), not as it was typed: through OUTPUT inserted, or, where the
/// server refuses that (a table with triggers), by reading the row back in the same batch.
/// The batch also reads the session's state it depends on, so a write is one round trip.
class WriteBack
{
public:
    explicit WriteBack(Connection *conn);

    /// The table as the parts of its name ([database, [schema,]] table) and the columns of
    /// the result. Reads the table's primary key from the server then (one request), so that
    /// building a statement later needs no round trip; an empty table clears the target and
    /// sends nothing. Throws DbError, the target left without a key.
    void setTarget(const QStringList &table, const QList<Column> &columns);
    QStringList table() const { return table_; }

    /// Each returns the row as the server holds it afterwards, in the result's column
    /// order; nullopt when the row cannot be found again (a table without a key whose new
    /// row is not told apart by the values given). Throw DbError.
    std::optional<QVariantList> insertRow(const QVariantList &values, const QList<bool> &given);
    std::optional<QVariantList> updateRow(const QVariantList &originals, const QVariantList &values,
                                          const QList<bool> &changed);
    void deleteRow(const QVariantList &originals);

    /// The statements as they are sent, without the guard around them; `output` adds the
    /// OUTPUT clause that returns the row written.
    QString insertStatement(const QVariantList &values, const QList<bool> &given,
                            bool output = false) const;
    QString updateStatement(const QVariantList &originals, const QVariantList &values,
                            const QList<bool> &changed, bool output = false) const;
    QString deleteStatement(const QVariantList &originals) const;

    /// The SELECT that reads a written row back; empty when the row cannot be told apart.
    QString insertReadBack(const QVariantList &values, const QList<bool> &given) const;
    QString updateReadBack(const QVariantList &originals, const QVariantList &values,
                           const QList<bool> &changed) const;

    /// Result columns that find a row: the primary key's, or every comparable column
    /// when the result lacks part of the key.
    QList<int> rowFinders() const;

    /// The message for a write-back that touched `count` rows.
    static QString countMessage(qint64 count);

private:
    /// What the session is in when a change is about to be sent.
    struct SessionState
    {
        qint64 userTransactions = 0; // @@trancount: above 0, the user has one open
        bool ansiWarnings = true;
    };
    /// What the guarded batch sent back.
    struct Outcome
    {
        qint64 count = -1; // rows the statement touched; -1 when no count came
        QList<QVariantList> rowsBack;
    };
    /// How the written row comes back.
    enum class Back {
        Nothing,
        Output,   // the statement's OUTPUT clause
        ReadBack, // a SELECT after it
    };

    QString tableName() const;
    QString condition(int column, const QVariant &value) const;
    QString whereClause(const QVariantList &originals) const;
    QString selectList() const;
    QList<int> readKey() const;

    /// The jobs of one write, in the order run() does them.
    std::optional<QVariantList> run(const QString &statement, Back back,
                                    const QString &readBack = QString());
    /// Runs the form with OUTPUT unless the server refused it for this table before; on
    /// its refusal (error 334: the table has triggers) the read-back form instead.
    template <typename WithOutput, typename WithReadBack>
    std::optional<QVariantList> runReturningRow(WithOutput withOutput, WithReadBack withReadBack);
    static QString guardedBatch(const QString &statement, Back back, const QString &readBack);
    Outcome execute(const QString &batch, Back back) const;
    void undoAfterFailure(const SessionState &state) const;
    static void checkCount(const Outcome &outcome);
    std::optional<QVariantList> rowBack(const Outcome &outcome) const;
    QString outputClause() const;

    Connection *conn_;
    QStringList table_;
    QList<Column> columns_;
    QList<int> keyColumns_; // empty: the table has no primary key, or the result lacks part of it
    bool outputRefused_ = false; // the server refused OUTPUT for this table
};

} // namespace db
