#pragma once

#include "db/dblib/dblib_types.h"
#include "db/result_stream.h"
#include "db/row_store.h"

#include <sybdb.h>
#include <vector>

namespace db {

class DbLibDriver;

/// The results of one DB-Library command batch, read straight from the DBPROCESS:
/// dbresults() per result, dbnextrow() per row, dbdata() per value.
class DbLibResultStream : public ResultStream
{
public:
    explicit DbLibResultStream(DbLibDriver *driver);
    ~DbLibResultStream() override;
    DbLibResultStream(const DbLibResultStream &) = delete;
    DbLibResultStream &operator=(const DbLibResultStream &) = delete;

    bool nextResult() override;
    const QList<Column> &columns() const override { return columns_; }
    bool nextRow() override;
    QVariant value(int column) const override;
    void appendRow(RowBuilder &row) const override;
    qsizetype appendRows(RowStore &store, qsizetype maxRows, bool &ended) override;
    qint64 rowsAffected() const override { return count_; }
    QString failedAtEnd() const override { return failedAtEnd_; }
    bool isPending() const override { return state_ != State::Finished; }
    void cancel() override;

    /// The driver is closing: forget it without talking to the server.
    void detach();

private:
    enum class State { BeforeFirst, InRows, AfterRows, Finished };

    /// How a column's bytes go into the row store, decided once a result.
    struct Cell
    {
        DbLibCodec codec;
        /// The library's bytes are the store's cell as they are (an int for an Int32
        /// column, ...): written at the store's width without a look at its type.
        bool exact;
    };
    static bool storesExactly(DbLibCodec codec, StoreType store, int type);
    /// Throws the busy error when asked from inside a wait of this very session.
    void refuseNested() const;
    /// Ends the rows of the current result on dbnextrow's status.
    bool endOfRows(STATUS rc);

    void describeColumns(int count);
    void finish();
    [[noreturn]] void fail();
    void putCell(RowBuilder &row, int column) const;
    void putCell(RowBuilder &row, int column, const BYTE *data) const;
    void putConverted(RowBuilder &row, int type, const BYTE *data, DBINT length) const;

    DbLibDriver *driver_;
    State state_ = State::BeforeFirst;
    QList<Column> columns_;
    std::vector<Cell> cells_; // per column, looked up once per result
    qint64 count_ = -1;
    QString failedAtEnd_;
};

} // namespace db
