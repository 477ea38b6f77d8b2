#pragma once

#include "db/dblib/dblib_types.h"
#include "db/result_stream.h"

#include <vector>

#include <sybdb.h>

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
    qint64 rowsAffected() const override { return count_; }
    bool isPending() const override { return state_ != State::Finished; }
    void cancel() override;

    /// The driver is closing: forget it without talking to the server.
    void detach();

private:
    enum class State { BeforeFirst, InRows, AfterRows, Finished };

    void describeColumns(int count);
    void finish();
    [[noreturn]] void fail();
    void putCell(RowBuilder &row, int column) const;
    void putConverted(RowBuilder &row, int type, const BYTE *data, DBINT length) const;

    DbLibDriver *driver_;
    State state_ = State::BeforeFirst;
    QList<Column> columns_;
    std::vector<DbLibCodec> codecs_; // per column, looked up once per result
    qint64 count_ = -1;
};

} // namespace db
