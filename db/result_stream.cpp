#include "db/result_stream.h"

#include "db/cell_values.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

namespace db {

namespace {

qint64 ticksOfTime(const QTime &time)
{
    return qint64(time.msecsSinceStartOfDay()) * 10'000;
}

} // namespace

void ResultStream::appendRow(RowBuilder &row) const
{
    const QList<Column> &fields = columns();
    for (int i = 0; i < fields.size(); ++i) {
        const QVariant value = this->value(i);
        if (value.isNull()) {
            row.putNull();
            continue;
        }
        const Column &column = fields[i];
        switch (column.kind) {
        case ValueKind::DateTime: {
            const QDateTime at = value.toDateTime();
            const QDate date = at.date();
            row.putInt(daysOf(date.year(), date.month(), date.day()) * 864'000'000'000 +
                       ticksOfTime(at.time()));
            break;
        }
        case ValueKind::Date: {
            const QDate date = value.toDate();
            row.putInt(daysOf(date.year(), date.month(), date.day()));
            break;
        }
        case ValueKind::Time:
            row.putInt(ticksOfTime(value.toTime()));
            break;
        default:
            putValue(row, column, value);
            break;
        }
    }
}

} // namespace db
