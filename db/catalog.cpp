/*
 * Builds the catalog statements and reads their results through the Execute function, reading each
 * result stream to its end before returning. readSessionFacts sends the three facts and, when
 * asked, the sp_tables call as one batch. If that batch throws a DbError other than a lost
 * connection or a cancel, readSessionFacts falls back to readFactsOneByOne, which sends each fact
 * as its own statement through firstValue.
 */
#include "db/catalog.h"

#include "db/db_error.h"
#include "db/sql_text.h"

namespace db::catalog {

namespace {

// The first value of the first row a text returns; null when it failed or returned none.
QString firstValue(const Execute &execute, const QString &sql)
{
    QString value;
    try {
        std::unique_ptr<ResultStream> results = execute(sql);
        // A value read as null, such as a row whose first column holds null, leaves the loop
        // looking in later results. Results without columns are skipped.
        while (value.isNull() && results->nextResult()) {
            if (!results->columns().isEmpty() && results->nextRow()) {
                value = results->value(0).toString();
            }
        }
        results->readToEnd();
    } catch (const DbError &) {
        // A server that cannot tell is no reason to refuse the login.
    }
    return value;
}

} // namespace

QString tablesStatement(const QString &pattern)
{
    if (pattern.isEmpty()) {
        return QStringLiteral("exec sp_tables null, null, null, null");
    }
    return QStringLiteral("exec sp_tables %1, null, null, null").arg(unicodeLiteral(pattern));
}

QStringList readTableNames(ResultStream &results)
{
    QStringList names;
    while (results.nextResult()) {
        const QList<Column> &columns = results.columns();
        if (columns.isEmpty()) {
            continue;
        }
        // Without a TABLE_NAME column the third column is taken. A result with fewer than three
        // columns and no TABLE_NAME is then skipped by the check below.
        qsizetype nameColumn = 2; // TABLE_QUALIFIER or TABLE_CAT, TABLE_OWNER, TABLE_NAME...
        for (qsizetype i = 0; i < columns.size(); ++i) {
            if (columns[i].name.compare(QLatin1String("TABLE_NAME"), Qt::CaseInsensitive) == 0) {
                nameColumn = i;
                break;
            }
        }
        if (nameColumn >= columns.size()) {
            continue;
        }
        while (results.nextRow()) {
            names.append(results.value(int(nameColumn)).toString());
        }
    }
    return names;
}

namespace {

SessionFacts readFactsOneByOne(const Execute &execute)
{
    SessionFacts facts;
    facts.collation = firstValue(
        execute, QStringLiteral(
                     "select convert(nvarchar(128), databasepropertyex(db_name(), 'Collation'))"));
    // isEmpty rather than isNull, so a null property and a failed statement both fall back to the
    // server's collation.
    if (facts.collation.isEmpty()) {
        // The server's default, which a database without its own collation uses.
        facts.collation = firstValue(
            execute, QStringLiteral("select convert(nvarchar(128), serverproperty('Collation'))"));
    }
    facts.dateFormat = firstValue(
        execute,
        QStringLiteral("select dateformat from master.dbo.syslanguages where langid = @@langid"));
    facts.serverVersion = firstValue(
        execute, QStringLiteral("select convert(nvarchar(128), serverproperty('ProductVersion'))"));
    return facts;
}

} // namespace

SessionFacts readSessionFacts(const Execute &execute, std::optional<QStringList> *tables)
{
    // A database without a collation of its own uses the server's.
    QString batch = QStringLiteral(
        "select convert(nvarchar(128), isnull(databasepropertyex(db_name(), 'Collation'), "
        "serverproperty('Collation'))), "
        "(select dateformat from master.dbo.syslanguages where langid = @@langid), "
        "convert(nvarchar(128), serverproperty('ProductVersion'))");
    if (tables != nullptr) {
        batch += QLatin1Char('\n') + tablesStatement(QString());
    }
    SessionFacts facts;
    try {
        std::unique_ptr<ResultStream> results = execute(batch);
        bool read = false;
        while (!read && results->nextResult()) {
            // The facts are taken from the first result with at least three columns. Only that one
            // result is read here, so any sp_tables results are left for readTableNames.
            if (results->columns().size() < 3) {
                continue;
            }
            if (results->nextRow()) {
                facts.collation = results->value(0).toString();
                facts.dateFormat = results->value(1).toString().trimmed();
                facts.serverVersion = results->value(2).toString();
            }
            // The remaining rows are read, so the stream can move on to the table list.
            while (results->nextRow()) {
            }
            read = true;
        }
        if (tables != nullptr) {
            *tables = readTableNames(*results);
        }
        results->readToEnd();
        return facts;
    } catch (const DbError &e) {
        // On any DbError the table list is left unset, even when some of its names were already
        // read.
        if (tables != nullptr) {
            tables->reset();
        }
        // A lost or cancelled session gets no second round of statements. The facts are returned
        // as far as they were read before the failure.
        if (e.kind() == ErrorKind::LostConnection || e.kind() == ErrorKind::Cancelled) {
            return facts;
        }
    }
    // Reached only after a DbError of any other kind; a successful batch returns above.
    return readFactsOneByOne(execute);
}

void rollbackOpenTransaction(const Execute &execute)
{
    try {
        execute(QStringLiteral("if @@trancount > 0 rollback"))->readToEnd();
    } catch (const DbError &) {
        // The session ends anyway.
    }
}

} // namespace db::catalog
