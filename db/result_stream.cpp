#include "db/result_stream.h"

#include "db/cell_values.h"

namespace db {

void ResultStream::appendRow(RowBuilder &row) const
{
    const QList<Column> &fields = columns();
    for (int i = 0; i < fields.size(); ++i) {
        putValue(row, fields[i], value(i));
    }
}

} // namespace db
