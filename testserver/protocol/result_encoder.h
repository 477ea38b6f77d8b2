#pragma once
// The ResultSink that turns the engine's results into TDS tokens, written straight into the
// reply buffer of the connection and sent packet by packet as it fills.

#include "engine.h"
#include "protocol/packet_channel.h"
#include "protocol/token_writer.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tds {

/// Per-connection state the encoder and the request loop share.
struct ConnectionContext
{
    explicit ConnectionContext(PacketChannel &ch) : channel(ch) {}

    PacketChannel &channel;
    Session *session = nullptr;
    WireVersion version;
    std::uint64_t txDescriptor = 0; // the open transaction's descriptor, 0 when none
    std::uint64_t txCounter = 0;
    long long closeAfterRows = -1;   // fault switch; negative when off
    bool doneErrorAfterRows = false; // fault switch
    bool datesOutOfRange = false;    // fault switch
};

class ResultEncoder final : public ResultSink
{
public:
    explicit ResultEncoder(ConnectionContext &ctx);

    void beginBatch();
    /// Ends a SQL batch: the held-back DONE goes out as the final one.
    void endBatch();

    void beginRpcRequest();
    /// Starts one procedure call of the RPC request; params must outlive endRpc().
    void beginRpc(const std::vector<RpcParam> &params);
    /// Ends one procedure call: RETURNSTATUS, RETURNVALUEs, DONEPROC (MORE unless last).
    void endRpc(bool last);

    /// The engine threw: report it as a severity-16 error of the current statement.
    void engineFailure(const std::string &what);

    /// Sends the reply with EOM, then the ATTENTION acknowledgement if the client
    /// cancelled. False when the connection is gone and must be closed.
    bool finishRequest();

    /// The request was cancelled or the connection lost: run nothing more of it.
    bool abandoned() const { return stop_ == Stop::Cancelled || stop_ == Stop::Lost; }

    void columns(const std::vector<ColumnInfo> &cols) override;
    bool row(const Cell *cells) override;
    void statementDone(bool hasCount, std::int64_t count, bool error) override;
    void info(const Message &m) override;
    void error(const Message &m) override;
    void databaseChanged(const std::string &newDb, const std::string &oldDb) override;
    void transactionChanged(bool began, bool committed) override;
    void returnValue(const std::string &name, const ColumnInfo &type, const Cell &value) override;
    bool cancelled() override;

    /// How a result column goes on the wire.
    enum class Wire : std::uint8_t {
        Int1,
        Int2,
        Int4,
        Int8,
        Bit,
        Flt4,
        Flt8,
        Decimal,
        Money,
        Money4, // smallmoney
        DateTime,
        DateTime4, // smalldatetime
        DateTimeOffset,
        DateTimeOffsetText, // before TDS 7.3
        DateTime2,
        Date,
        Time,
        DateText, // date/time types before TDS 7.3 travel as nvarchar
        TimeText,
        DateTime2Text,
        Char,
        VarChar,
        VarCharPlp,
        NChar,
        NVarChar,
        NVarCharPlp,
        Binary,
        VarBinary,
        VarBinaryPlp,
        Text, // the (max) types for TDS 7.1, which has no PLP
        NText,
        Image,
        Guid,
        Xml, // TDS 7.2+; ntext before
        Variant,
    };

    struct ColumnPlan
    {
        Wire wire = Wire::NVarChar;
        bool nullable = true;
        std::uint8_t precision = 0;
        std::uint8_t scale = 0;
        std::uint8_t decimalBytes = 0; // sign byte included
        std::uint32_t maxLen = 0;      // bytes, or UTF-16 units for the N types
        SqlType sqlType = SqlType::NVarChar;
        TypeVariant variant = TypeVariant::None;
        std::string name;
    };

private:
    enum class Mode { Batch, Rpc };
    enum class Stop { None, Failed, Cancelled, Lost };

    struct PendingReturn
    {
        std::uint16_t ordinal;
        std::string name;
        ColumnInfo type;
        Cell value; // text and bytes point into bytes
        std::string bytes;
    };

    void resetRequestState();
    void flushPendingDone();
    void holdDone(bool hasCount, std::int64_t count, bool error);
    std::uint16_t inXact() const;
    ColumnPlan planFor(const ColumnInfo &c) const;
    void putColumnMetadata();
    void putNull(const ColumnPlan &p);
    bool encodeValue(const ColumnPlan &p, const Cell &c);
    bool putDateTimeValue(const ColumnPlan &p, const Cell &c);
    /// The --dates-out-of-range switch: the value written at at gets an impossible day.
    void putDayOutOfRange(const ColumnPlan &p, std::size_t at);
    void failConversion(const ColumnPlan &p);
    bool flushIfFull();
    bool putMoney4Value(const Cell &c);
    bool putDateTimeOffsetValue(const ColumnPlan &p, const Cell &c);
    bool putVariantValue(const Cell &c);
    /// One RETURNVALUE token; false when the value does not fit its type (nothing written).
    bool putReturnValue(const PendingReturn &r);
    bool putBaseVariantValue(const ColumnInfo &base, const Cell &value);

    ConnectionContext &ctx_;
    ByteBuffer &out_;
    Mode mode_ = Mode::Batch;
    Stop stop_ = Stop::None;

    std::vector<ColumnPlan> plans_;
    bool haveColumns_ = false;
    long long rowsInResult_ = 0;
    std::size_t flushAt_ = 0;
    std::chrono::steady_clock::time_point nextCancelPoll_{};

    bool pendingDone_ = false;
    std::uint8_t pendingToken_ = 0;
    std::uint16_t pendingStatus_ = 0;
    std::uint16_t pendingCurCmd_ = 0;
    std::uint64_t pendingCount_ = 0;
    bool errorSinceDone_ = false;
    bool callHadError_ = false;

    const std::vector<RpcParam> *rpcParams_ = nullptr;
    std::vector<PendingReturn> returns_;
};

} // namespace tds
