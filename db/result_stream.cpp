#include "db/result_stream.h"

#include "db/cell_values.h"
#include "db/db_error.h"
#include "db/row_store.h"

namespace db {

void ResultStream::appendRow(RowBuilder &row) const
{
    const QList<Column> &fields = columns();
    for (int i = 0; i < fields.size(); ++i) {
        putValue(row, fields[i], value(i));
    }
}

qsizetype ResultStream::appendRows(RowStore &store, qsizetype maxRows, bool &ended)
{
    ended = false;
    qsizetype read = 0;
    while (read < maxRows) {
        if (!nextRow()) {
            ended = true;
            break;
        }
        RowBuilder &row = store.builder();
        appendRow(row);
        store.append(row);
        ++read;
    }
    return read;
}

void ResultStream::readToEnd()
{
    // A statement that failed after rows it sent is told as one that failed before them:
    // nobody shows those rows, so nothing else would say it. The statements after it
    // still run, as the server goes on with them.
    QString failed;
    while (nextResult()) {
        while (nextRow()) {
        }
        if (failed.isEmpty()) {
            failed = failedAtEnd();
        }
    }
    if (!failed.isEmpty()) {
        throw DbError(ErrorKind::Server, failed);
    }
}

void ResultStream::cancelQuietly() noexcept
{
    try {
        cancel();
    } catch (...) {
        // The result goes either way.
    }
}

} // namespace db
