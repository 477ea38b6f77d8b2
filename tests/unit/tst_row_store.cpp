// The row store keeps every row through appends, inserts, replacements and removals; a
// fetch of millions of rows takes memory as its rows reach it and gives it all back.

#include "db/row_store.h"

#include <QFile>
#include <QList>
#include <QTest>
#include <vector>

namespace {

// The process's resident size in bytes, from /proc/self/statm; -1 where there is none.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * 4096 : -1;
}

} // namespace

class TstRowStore : public QObject
{
    Q_OBJECT

private slots:
    void rowStoreKeepsRowsThroughEdits();
    void bigFetchTakesMemoryAsRowsComeAndGivesItBack();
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

void TstRowStore::bigFetchTakesMemoryAsRowsComeAndGivesItBack()
{
    // Rows appended the way a fetch builds them, well past the first chunk: every row
    // reads back, the memory taken is about what the rows hold (a chunk's room that no
    // row has reached takes none), and clearing the store gives it all back.
    if (residentBytes() < 0) {
        QSKIP("no /proc/self/statm here");
    }
    constexpr qsizetype rows = 1500000;
    const QByteArray text("a text of twenty b.");
    const qint64 before = residentBytes();
    db::RowStore store;
    store.reset({db::StoreType::Int64, db::StoreType::Bytes});
    for (qsizetype n = 0; n < rows; ++n) {
        db::RowBuilder &b = store.builder();
        b.putInt(n);
        b.putBytes(text.constData(), text.size() - n % 3);
        store.append(b);
    }
    QCOMPARE(store.rowCount(), rows);
    // A row: its bitmap, the number, the text's length and bytes; then its offset.
    const qint64 held = rows * (1 + 8 + 1 + (text.size() - 1) + 4);
    const qint64 taken = residentBytes() - before;
    QVERIFY2(taken <= held + held / 10 + 8 * 1024 * 1024,
             qPrintable(QStringLiteral("%1 bytes taken for %2 held").arg(taken).arg(held)));
    for (qsizetype n = 0; n < rows; ++n) {
        if (store.cell(n, 0).toInt() != n || store.cell(n, 1).size != text.size() - n % 3) {
            QFAIL(qPrintable(QStringLiteral("row %1 reads back wrong").arg(n)));
        }
    }
    store.clear();
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer's allocator keeps freed heap blocks in its quarantine, the store's
    // first chunk among them: what stays resident there is its, not the store's.
    return;
#endif
    const qint64 left = residentBytes() - before;
    QVERIFY2(left <= 2 * 1024 * 1024, qPrintable(QStringLiteral("%1 bytes kept").arg(left)));
}

QTEST_APPLESS_MAIN(TstRowStore)
#include "tst_row_store.moc"
