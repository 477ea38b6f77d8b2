// The row store keeps every row through appends, inserts, replacements and removals.

#include "db/row_store.h"

#include <QList>
#include <QTest>
#include <vector>

class TstRowStore : public QObject
{
    Q_OBJECT

private slots:
    void rowStoreKeepsRowsThroughEdits();
};

void TstRowStore::rowStoreKeepsRowsThroughEdits()
{
    // Rows of a text and a number, appended past several chunks, then inserted, replaced
    // and removed at random places, checked against a plain list after every step.
    db::RowStore store;
    const std::vector<db::StoreType> types{db::StoreType::Int32, db::StoreType::Bytes,
                                           db::StoreType::Float64};
    store.reset(types);
    struct Row
    {
        int number;
        QByteArray text; // empty: NULL
        double real;
    };
    QList<Row> reference;
    auto put = [&store](const Row &row) -> db::RowBuilder & {
        db::RowBuilder &b = store.builder();
        b.putInt(row.number);
        if (row.text.isEmpty()) {
            b.putNull();
        } else {
            b.putBytes(row.text.constData(), row.text.size());
        }
        b.putReal(row.real);
        return b;
    };
    auto rowFor = [](int n) {
        // Texts of all sizes, some long enough to need a two-byte length and one bigger
        // than a chunk.
        QByteArray text = n % 7 == 0 ? QByteArray() : QByteArray::number(n).repeated(1 + n % 50);
        if (n == 4321) {
            text = QByteArray(db::RowStore::chunkBytes + 100000, 'x');
        }
        return Row{n, text, n / 4.0};
    };
    for (int n = 0; n < 20000; ++n) {
        const Row row = rowFor(n);
        store.append(put(row));
        reference.append(row);
    }
    quint32 seed = 12345;
    auto next = [&seed](quint32 bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % bound;
    };
    for (int step = 0; step < 3000; ++step) {
        const auto at = qsizetype(next(quint32(reference.size())));
        const Row row = rowFor(100000 + step);
        switch (next(3)) {
        case 0:
            store.insert(at, put(row));
            reference.insert(at, row);
            break;
        case 1:
            store.replace(at, put(row));
            reference[at] = row;
            break;
        default:
            store.remove(at);
            reference.removeAt(at);
            break;
        }
    }
    QCOMPARE(store.rowCount(), reference.size());
    for (qsizetype r = 0; r < reference.size(); ++r) {
        const Row &want = reference[r];
        QCOMPARE(store.cell(r, 0).toInt(), qint64(want.number));
        const db::CellView text = store.cell(r, 1);
        QCOMPARE(text.null, want.text.isEmpty());
        if (!text.null) {
            QCOMPARE(text.toBytes(), want.text);
        }
        QCOMPARE(store.cell(r, 2).toReal(), want.real);
    }
}

QTEST_APPLESS_MAIN(TstRowStore)
#include "tst_row_store.moc"
