/*
 * Turns engine results into TDS tokens written straight into the channel's out() buffer. columns()
 * maps each ColumnInfo to a ColumnPlan through planFor() and writes COLMETADATA; row() encodes
 * each Cell by its plan through encodeValue(); statementDone(), info(), error() and the
 * environment-change calls add the other tokens. A DONE is held in pendingDone_ until the next
 * token shows whether it needs the more bit, and endBatch() or endRpc() write the last one. stop_
 * records why output stopped (a failed conversion, a cancel seen on the socket, or a lost
 * channel), and most calls then do nothing. Each request starts with beginBatch() or
 * beginRpcRequest() and ends with finishRequest(); flushIfFull() streams full packets in between.
 */
#include "protocol/result_encoder.h"

#include "protocol/tds_constants.h"
#include "protocol/text_codec.h"
#include "protocol/value_codec.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tds {

namespace {

using Wire = ResultEncoder::Wire;
using ColumnPlan = ResultEncoder::ColumnPlan;

// Set in every column's flags word next to the nullable bit.
constexpr std::uint16_t kUpdatableUnknown = 0x08;
// The longest non-max nvarchar in characters and varchar/varbinary in bytes; a longer declared
// length is described as a max or legacy large type.
constexpr std::uint32_t kMaxNChars = 4000;
constexpr std::uint32_t kMaxBytes = 8000;
/// The longest sql_variant: 8000 bytes of value, its base type and properties.
constexpr std::uint32_t kMaxVariant = 8016;

// These store16/store32/store64 writers are little-endian; store16 keeps only the low 16 bits, so
// 0x12345 writes 0x45 0x23.
void store16(std::uint8_t *p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void store32(std::uint8_t *p, std::uint32_t v)
{
    for (int k = 0; k < 4; ++k) {
        p[k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
}

void store64(std::uint8_t *p, std::uint64_t v)
{
    for (int k = 0; k < 8; ++k) {
        p[k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
}

// The value of a decimal's length byte: one sign byte plus 4, 8, 12 or 16 magnitude bytes. For
// example, precision 10 gives 9.
std::uint8_t decimalBytesFor(int precision)
{
    return precision <= 9 ? 5 : (precision <= 19 ? 9 : (precision <= 28 ? 13 : 17));
}

/// A cell as text: its own bytes for Text and Blob, a formatted number otherwise.
struct TextRef
{
    const char *p;
    std::size_t n;
};

// An Integer or Real is formatted into scratch; a double without a format gets the shortest
// round-trip text, so 1.5 gives "1.5". A Real that does not fit, a Null or a null pointer gives
// empty text.
TextRef cellText(const Cell &c, char *scratch, std::size_t scratchSize)
{
    switch (c.kind) {
    case Cell::Integer: {
        const auto r = std::to_chars(scratch, scratch + scratchSize, c.i);
        return {scratch, static_cast<std::size_t>(r.ptr - scratch)};
    }
    case Cell::Real: {
        const auto r = std::to_chars(scratch, scratch + scratchSize, c.d);
        return {scratch, r.ec == std::errc() ? static_cast<std::size_t>(r.ptr - scratch) : 0};
    }
    case Cell::Text:
    case Cell::Blob:
        return {c.p != nullptr ? c.p : "", c.p != nullptr ? c.n : 0};
    case Cell::Null:
        break;
    }
    return {"", 0};
}

// A Real truncates toward zero, so 2.9 gives 2 and -2.9 gives -2. Text is tried first as an exact
// integer and then as a whole-valued double below 9.2e18, so fractional text fails. Null and Blob
// always fail.
bool cellToInt(const Cell &c, std::int64_t &v)
{
    switch (c.kind) {
    case Cell::Integer:
        v = c.i;
        return true;
    case Cell::Real:
        // Float to integer truncates toward zero in SQL Server.
        if (!std::isfinite(c.d) || c.d <= -9223372036854775808.0 || c.d >= 9223372036854775808.0) {
            return false;
        }
        v = static_cast<std::int64_t>(c.d);
        return true;
    case Cell::Text: {
        if (parseInt64(c.p, c.n, v)) {
            return true;
        }
        double d = 0;
        if (parseDouble(c.p, c.n, d) && std::isfinite(d) && d == std::trunc(d) &&
            std::fabs(d) < 9.2e18) {
            v = static_cast<std::int64_t>(d);
            return true;
        }
        return false;
    }
    default:
        return false;
    }
}

// Only finite values succeed; Null and Blob fail.
bool cellToDouble(const Cell &c, double &v)
{
    switch (c.kind) {
    case Cell::Integer:
        v = static_cast<double>(c.i);
        return true;
    case Cell::Real:
        v = c.d;
        return std::isfinite(v);
    case Cell::Text:
        return parseDouble(c.p, c.n, v) && std::isfinite(v);
    default:
        return false;
    }
}

// Only s is folded, by setting bit 0x20, so lower must already be lowercase: "TRUE" matches
// "true".
bool equalsNoCase(std::string_view s, std::string_view lower)
{
    return std::equal(s.begin(), s.end(), lower.begin(), lower.end(),
                      [](char a, char b) { return (a | 0x20) == b; });
}

// Text "true" or "false", in any case and with surrounding spaces, is taken first; anything else
// goes through cellToDouble(), and any nonzero number gives 1. For example "  False " gives 0,
// Integer 2 gives 1, and Null fails.
bool cellToBit(const Cell &c, bool &v)
{
    if (c.kind == Cell::Text) {
        std::string_view s(c.p, c.n);
        while (!s.empty() && s.front() == ' ') {
            s.remove_prefix(1);
        }
        while (!s.empty() && s.back() == ' ') {
            s.remove_suffix(1);
        }
        if (equalsNoCase(s, "true") || equalsNoCase(s, "false")) {
            // Only "true" has four letters, after the trim.
            v = s.size() == 4;
            return true;
        }
    }
    double d = 0;
    if (!cellToDouble(c, d)) {
        return false;
    }
    v = d != 0;
    return true;
}

/// The exact scaled value of a decimal cell, rounded to `scale` digits.
bool cellToDecimal(const Cell &c, int scale, int precision, ScaledDecimal &out)
{
    // Integers are scaled exactly: 12 at scale 2 gives magnitude 1200, and precision 3 then
    // rejects it because 1200 >= 10^3.
    if (c.kind == Cell::Integer) {
        const bool negative = c.i < 0;
        // -(i+1)+1 takes the magnitude of INT64_MIN without a signed overflow.
        UInt128 mag = negative ? static_cast<UInt128>(-(c.i + 1)) + 1 : static_cast<UInt128>(c.i);
        // |i| < 2^63 < 10^19, so a scale up to 19 cannot overflow 128 bits.
        mag *= pow10u128(scale);
        if (mag >= pow10u128(precision)) {
            return false;
        }
        // A zero result is never marked negative.
        out.negative = negative && mag != 0;
        out.magnitude = mag;
        return true;
    }
    if (c.kind == Cell::Blob) {
        return false;
    }
    // A Real is formatted by cellText() first, so it reaches parseDecimal as its shortest decimal
    // text, exactly as Text does.
    char scratch[64];
    const TextRef t = cellText(c, scratch, sizeof scratch);
    return parseDecimal(t.p, t.n, scale, precision, out);
}

} // namespace

// out_ refers to the channel's own reply buffer, so every token written here goes straight into
// the next packets sent.
ResultEncoder::ResultEncoder(ConnectionContext &ctx) : ctx_(ctx), out_(ctx.channel.out()) {}

// Clears the per-request state. flushAt_ is the size of out_ beyond which flushIfFull() sends.
// Without a delay it is 16 packet bodies, so with 4096-byte packets about 16 packets build up
// before each send.
void ResultEncoder::resetRequestState()
{
    stop_ = Stop::None;
    plans_.clear();
    haveColumns_ = false;
    rowsInResult_ = 0;
    pendingDone_ = false;
    errorSinceDone_ = false;
    callHadError_ = false;
    rpcParams_ = nullptr;
    returns_.clear();
    const std::size_t body = ctx_.channel.packetSize() - packet::HeaderSize;
    // Several packets per send while streaming; but with an artificial delay the client
    // should see each packet as soon as it is full.
    flushAt_ = ctx_.channel.delayed() ? body : body * 16;
}

void ResultEncoder::beginBatch()
{
    mode_ = Mode::Batch;
    resetRequestState();
}

void ResultEncoder::beginRpcRequest()
{
    mode_ = Mode::Rpc;
    resetRequestState();
}

// Starts one call inside an RPC request. Only the address of params is kept, so the vector must
// stay alive until endRpc() or finishRequest() clears rpcParams_.
void ResultEncoder::beginRpc(const std::vector<RpcParam> &params)
{
    // The failure of an earlier call in the same message does not stop this one.
    if (stop_ == Stop::Failed) {
        stop_ = Stop::None;
    }
    plans_.clear();
    haveColumns_ = false;
    returns_.clear();
    callHadError_ = false;
    errorSinceDone_ = false;
    rpcParams_ = &params;
}

// The in-transaction bit that every DONE carries while the session has an open transaction.
std::uint16_t ResultEncoder::inXact() const
{
    return (ctx_.session != nullptr && ctx_.session->inTransaction()) ? done::InXact : 0;
}

// The held DONE gets the more bit because a token follows it; only endBatch() writes a held DONE
// without it.
void ResultEncoder::flushPendingDone()
{
    if (!pendingDone_) {
        return;
    }
    putDone(out_, pendingToken_, pendingStatus_ | done::More, pendingCurCmd_, pendingCount_,
            ctx_.version);
    pendingDone_ = false;
}

// Writes any DONE already held, then holds a new one. Its status combines the count bit, the error
// bit (for this statement, or for any error() since the last DONE) and the transaction bit. curCmd
// marks a SELECT when columns went out, and a negative count goes out as 0 with the count bit
// still set.
void ResultEncoder::holdDone(bool hasCount, std::int64_t count, bool error)
{
    flushPendingDone();
    pendingDone_ = true;
    pendingToken_ = mode_ == Mode::Rpc ? token::DoneInProc : token::Done;
    pendingStatus_ = static_cast<std::uint16_t>(
        (hasCount ? done::Count : 0) | (error || errorSinceDone_ ? done::Error : 0) | inXact());
    pendingCurCmd_ = haveColumns_ ? done::CmdSelect : 0;
    pendingCount_ = hasCount && count > 0 ? static_cast<std::uint64_t>(count) : 0;
    if (error || errorSinceDone_) {
        callHadError_ = true;
    }
    errorSinceDone_ = false;
    haveColumns_ = false;
}

// The held DONE may then leave at once in a streamed packet if out_ has passed flushAt_.
void ResultEncoder::statementDone(bool hasCount, std::int64_t count, bool error)
{
    if (stop_ != Stop::None) {
        return;
    }
    // The fault switch: a batch's result whose rows all came ends in a DONE that says it
    // failed, with no message before it. Procedure calls (the ODBC catalog calls) are left
    // alone.
    if (ctx_.doneErrorAfterRows && mode_ == Mode::Batch && haveColumns_ && rowsInResult_ > 0) {
        error = true;
    }
    holdDone(hasCount, count, error);
    flushIfFull();
}

// Writing the held DONE first keeps the tokens in the order the events happened.
void ResultEncoder::info(const Message &m)
{
    if (stop_ != Stop::None) {
        return;
    }
    flushPendingDone();
    putMessage(out_, false, m, ctx_.version);
}

// Both flags are set, so the next DONE and the call's closing DONEPROC carry the error bit.
void ResultEncoder::error(const Message &m)
{
    if (stop_ != Stop::None) {
        return;
    }
    flushPendingDone();
    putMessage(out_, true, m, ctx_.version);
    errorSinceDone_ = true;
    callHadError_ = true;
}

void ResultEncoder::databaseChanged(const std::string &newDb, const std::string &oldDb)
{
    if (stop_ != Stop::None) {
        return;
    }
    flushPendingDone();
    putEnvChange(out_, env::Database, newDb, oldDb);
}

// A begin takes the next counter value as the descriptor and sends it as the new value. A commit
// or rollback sends it as the old value and clears it: with the counter at 4, a begin sends 5, and
// the following commit sends old value 5.
void ResultEncoder::transactionChanged(bool began, bool committed)
{
    if (stop_ != Stop::None) {
        return;
    }
    flushPendingDone();
    if (began) {
        ctx_.txDescriptor = ++ctx_.txCounter;
        putTransactionEnvChange(out_, env::BeginTran, ctx_.txDescriptor, 0);
    } else {
        putTransactionEnvChange(out_, committed ? env::CommitTran : env::RollbackTran, 0,
                                ctx_.txDescriptor);
        ctx_.txDescriptor = 0;
    }
}

// Records an output value to be sent at endRpc(). It is matched first to a named output parameter,
// ignoring case and a leading @, then to the first unnamed output parameter not yet taken. Text
// and Blob bytes are copied into r.bytes, so the cell's buffer need not outlive this call.
void ResultEncoder::returnValue(const std::string &name, const ColumnInfo &type, const Cell &value)
{
    if (stop_ == Stop::Cancelled || stop_ == Stop::Lost || rpcParams_ == nullptr) {
        return;
    }
    // Both sides are folded with bit 0x20, so "@Total" matches "total".
    const auto sameName = [](std::string_view a, std::string_view b) {
        if (!a.empty() && a[0] == '@') {
            a.remove_prefix(1);
        }
        if (!b.empty() && b[0] == '@') {
            b.remove_prefix(1);
        }
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [](char x, char y) { return (x | 0x20) == (y | 0x20); });
    };
    const auto taken = [this](std::size_t k) {
        return std::any_of(returns_.begin(), returns_.end(),
                           [k](const PendingReturn &r) { return r.ordinal == k; });
    };
    const std::vector<RpcParam> &params = *rpcParams_;
    std::size_t found = params.size();
    // The loop stops at the first match, so an earlier parameter wins a duplicated name.
    for (std::size_t k = 0; k < params.size() && found == params.size(); ++k) {
        if (params[k].output && !name.empty() && sameName(params[k].name, name)) {
            found = k;
        }
    }
    // Unnamed parameters (ODBC sends them so) are matched by order.
    for (std::size_t k = 0; k < params.size() && found == params.size(); ++k) {
        if (params[k].output && params[k].name.empty() && !taken(k)) {
            found = k;
        }
    }
    if (found == params.size()) {
        return; // the client asked for no such output
    }
    PendingReturn r;
    r.ordinal = static_cast<std::uint16_t>(found);
    // The client's name is kept when it gave one; otherwise the engine's name is used.
    r.name = !params[found].name.empty() ? params[found].name : name;
    r.type = type;
    r.value = value;
    if (value.kind == Cell::Text || value.kind == Cell::Blob) {
        r.bytes.assign(value.p == nullptr ? "" : value.p, value.n);
    }
    returns_.push_back(std::move(r));
}

bool ResultEncoder::putReturnValue(const PendingReturn &r)
{
    // A parameter's TYPE_INFO is a result column's: it is cut out of a one-column
    // COLMETADATA written for it, so that one place writes every type's description.
    ColumnPlan plan = planFor(r.type);
    plan.name.clear();
    plan.nullable = true;
    const std::size_t start = out_.size();
    std::vector<ColumnPlan> current;
    // The current result set's plans are swapped out and then back in, so a return value written
    // in the middle of a result set does not disturb its rows.
    current.swap(plans_);
    plans_.push_back(plan);
    putColumnMetadata();
    plans_.swap(current);
    const WireVersion &v = ctx_.version;
    // COLMETADATA token and count; then user type and flags; TYPE_INFO; for the text types
    // an empty table name; an empty column name.
    const std::size_t userType = v.tds72 ? 4 : 2;
    const bool textType =
        plan.wire == Wire::Text || plan.wire == Wire::NText || plan.wire == Wire::Image;
    // The type description starts after the token byte and the two-byte count (3), the user type
    // and the two flag bytes; for an int column on TDS 7.2 that is start + 9.
    const std::size_t from = start + 3 + userType + 2;
    // It ends before the final byte, the empty column name's length, and for the text types before
    // the empty table name as well (1 byte on 7.2, 2 bytes before that).
    const std::size_t to = out_.size() - 1 - (textType ? (v.tds72 ? 1 : 2) : 0);
    const std::string typeInfo(reinterpret_cast<const char *>(out_.data()) + from, to - from);
    // The one-column COLMETADATA is removed again, and the RETURNVALUE token takes its place.
    out_.truncate(start);
    out_.put8(token::ReturnValue);
    out_.put16(r.ordinal);
    putBVarChar(out_, r.name);
    out_.put8(0x01); // the value of an output parameter, not of a function
    if (v.tds72) {
        out_.put32(0);
    } else {
        out_.put16(0);
    }
    out_.put16(0x0001); // nullable
    out_.putBytes(typeInfo);
    Cell value = r.value;
    if (value.kind == Cell::Text || value.kind == Cell::Blob) {
        value.p = r.bytes.data();
        value.n = r.bytes.size();
    }
    if (value.kind == Cell::Null) {
        putNull(plan);
        return true;
    }
    // On a failed conversion the whole token is removed, and endRpc() reports error 245 in its
    // place.
    if (!encodeValue(plan, value)) {
        out_.truncate(start);
        return false;
    }
    return true;
}

// Reports an engine failure as error 50000 at severity 16, followed by a held DONE with the error
// bit.
void ResultEncoder::engineFailure(const std::string &what)
{
    if (stop_ != Stop::None) {
        return;
    }
    Message m;
    m.number = 50000;
    m.severity = 16;
    m.text = what.empty() ? std::string("internal error in the test server") : what;
    error(m);
    holdDone(false, 0, true);
}

// The last DONE of a batch goes out without the more bit. When none is held, a bare DONE still
// closes the reply, carrying the error bit if an error came after the last DONE.
void ResultEncoder::endBatch()
{
    if (abandoned()) {
        return;
    }
    if (pendingDone_) {
        putDone(out_, pendingToken_, pendingStatus_, pendingCurCmd_, pendingCount_, ctx_.version);
        pendingDone_ = false;
    } else {
        putDone(out_, token::Done,
                static_cast<std::uint16_t>((errorSinceDone_ ? done::Error : 0) | inXact()), 0, 0,
                ctx_.version);
    }
}

// Writes, in order: a DONEINPROC with the error bit if an error came after the last DONE, the held
// DONE with the more bit, RETURNSTATUS 0, the RETURNVALUE tokens sorted by parameter ordinal, and
// a DONEPROC. The more bit is set on the DONEPROC unless last is true.
void ResultEncoder::endRpc(bool last)
{
    if (abandoned()) {
        return;
    }
    if (errorSinceDone_) {
        holdDone(false, 0, true);
    }
    flushPendingDone();
    putReturnStatus(out_, 0);
    // In the order of the call's parameters, as SQL Server sends them.
    std::stable_sort(
        returns_.begin(), returns_.end(),
        [](const PendingReturn &a, const PendingReturn &b) { return a.ordinal < b.ordinal; });
    for (const PendingReturn &r : returns_) {
        // A value its parameter type cannot carry becomes error 245 and sets the call's error bit;
        // the other return values are still sent.
        if (!putReturnValue(r)) {
            Message m;
            m.number = 245;
            m.severity = 16;
            m.text = "Conversion failed when converting the value of parameter '" + r.name +
                     "' to data type " + typeName(r.type.type, r.type.variant) + ".";
            putMessage(out_, true, m, ctx_.version);
            callHadError_ = true;
        }
    }
    returns_.clear();
    const auto status = static_cast<std::uint16_t>((last ? 0 : done::More) |
                                                   (callHadError_ ? done::Error : 0) | inXact());
    putDone(out_, token::DoneProc, status, 0, 0, ctx_.version);
    rpcParams_ = nullptr;
}

// Looks at the socket at most once every 5 ms, however often the engine asks. Once a cancel or a
// lost channel has been seen, the answer stays true until finishRequest().
bool ResultEncoder::cancelled()
{
    if (stop_ == Stop::Cancelled || stop_ == Stop::Lost) {
        return true;
    }
    // The engine asks every thousand VM steps; a look at the socket every few
    // milliseconds answers a cancel well within 100 ms and costs nothing measurable.
    const auto now = std::chrono::steady_clock::now();
    if (now < nextCancelPoll_) {
        return false;
    }
    nextCancelPoll_ = now + std::chrono::milliseconds(5);
    // The consumed ATTENTION turns into Stop::Cancelled, which finishRequest() later answers with
    // an attention acknowledgement.
    if (ctx_.channel.attentionArrived()) {
        stop_ = Stop::Cancelled;
        return true;
    }
    if (!ctx_.channel.alive()) {
        stop_ = Stop::Lost;
        return true;
    }
    return false;
}

// A lost channel sends nothing and returns false. Otherwise out_ goes out as one message with EOM;
// a cancelled request adds a second message holding only the acknowledging DONE. stop_ is cleared
// for the next request.
bool ResultEncoder::finishRequest()
{
    rpcParams_ = nullptr;
    if (stop_ == Stop::Lost || !ctx_.channel.alive()) {
        return false;
    }
    if (stop_ == Stop::Cancelled) {
        // The cut-off reply still ends, with a final DONE, as a message of its own before the
        // acknowledgement: tedious takes the first message after its request for the reply
        // and only a later one for the acknowledgement, and pytds cannot read an empty one.
        putDone(out_, token::Done, inXact(), 0, 0, ctx_.version);
    }
    bool ok = ctx_.channel.endMessage();
    if (stop_ == Stop::Cancelled) {
        // The acknowledgement is a message of its own, after the cut-off reply.
        putDone(out_, token::Done, done::Attn, 0, 0, ctx_.version);
        ok = ctx_.channel.endMessage() && ok;
    }
    stop_ = Stop::None;
    return ok;
}

// Above flushAt_ it sends the complete packets of out_ and keeps the rest; a failed send marks the
// request as lost.
bool ResultEncoder::flushIfFull()
{
    if (out_.size() <= flushAt_) {
        return true;
    }
    if (!ctx_.channel.sendFullPackets()) {
        stop_ = Stop::Lost;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Column metadata

ColumnPlan ResultEncoder::planFor(const ColumnInfo &c) const
{
    // Maps a declared column to the form it takes on the wire for this client's TDS version, and
    // fills in the lengths, precision and scale that COLMETADATA and encodeValue() need.
    ColumnPlan p;
    p.nullable = c.nullable;
    p.sqlType = c.type;
    p.variant = c.variant;
    p.name = c.name;
    // The fractional-second scale is clamped to 0..7, so 9 becomes 7 and -1 becomes 0.
    const int scale7 = std::clamp(c.scale, 0, 7);
    // A length of zero or below is taken to mean a max type.
    const bool maxText = c.maxLength <= 0;
    switch (c.type) {
    case SqlType::TinyInt:
        p.wire = Wire::Int1;
        break;
    case SqlType::SmallInt:
        p.wire = Wire::Int2;
        break;
    case SqlType::Int:
        p.wire = Wire::Int4;
        break;
    case SqlType::BigInt:
        p.wire = Wire::Int8;
        break;
    case SqlType::Bit:
        p.wire = Wire::Bit;
        break;
    case SqlType::Real:
        p.wire = Wire::Flt4;
        break;
    case SqlType::Float:
        p.wire = Wire::Flt8;
        break;
    case SqlType::Decimal: {
        p.wire = Wire::Decimal;
        // A precision outside 1..38 becomes 18, and the scale is clamped to the precision, so
        // decimal(5,8) is sent with scale 5.
        const int precision = c.precision >= 1 && c.precision <= 38 ? c.precision : 18;
        p.precision = static_cast<std::uint8_t>(precision);
        p.scale = static_cast<std::uint8_t>(std::clamp(c.scale, 0, precision));
        p.decimalBytes = decimalBytesFor(precision);
        break;
    }
    case SqlType::Money:
        p.wire = Wire::Money;
        break;
    case SqlType::DateTime:
        p.wire = Wire::DateTime;
        break;
    case SqlType::DateTime2:
        p.scale = static_cast<std::uint8_t>(scale7);
        p.wire = ctx_.version.tds73 ? Wire::DateTime2 : Wire::DateTime2Text;
        // The length in characters of the text form sent before TDS 7.3: 19, plus a point and the
        // scale digits when the scale is above 0; scale 3 gives 23.
        p.maxLen = static_cast<std::uint32_t>(19 + (scale7 > 0 ? scale7 + 1 : 0));
        break;
    case SqlType::Date:
        p.wire = ctx_.version.tds73 ? Wire::Date : Wire::DateText;
        p.maxLen = 10;
        break;
    case SqlType::Time:
        p.scale = static_cast<std::uint8_t>(scale7);
        p.wire = ctx_.version.tds73 ? Wire::Time : Wire::TimeText;
        // 8 characters plus the point and the digits, so scale 7 gives 16.
        p.maxLen = static_cast<std::uint32_t>(8 + (scale7 > 0 ? scale7 + 1 : 0));
        break;
    case SqlType::Char:
        p.wire = Wire::Char;
        p.maxLen = static_cast<std::uint32_t>(std::clamp(c.maxLength, 1, 8000));
        break;
    case SqlType::NChar:
        p.wire = Wire::NChar;
        p.maxLen = static_cast<std::uint32_t>(std::clamp(c.maxLength, 1, 4000));
        break;
    case SqlType::Binary:
        p.wire = Wire::Binary;
        p.maxLen = static_cast<std::uint32_t>(std::clamp(c.maxLength, 1, 8000));
        break;
    case SqlType::VarChar:
        // varchar beyond 8000 bytes or max is sent as PLP from TDS 7.2 on and as text before that;
        // nvarchar and varbinary below follow the same rule.
        if (maxText || c.maxLength > static_cast<int>(kMaxBytes)) {
            p.wire = ctx_.version.tds72 ? Wire::VarCharPlp : Wire::Text;
        } else {
            p.wire = Wire::VarChar;
            p.maxLen = static_cast<std::uint32_t>(c.maxLength);
        }
        break;
    case SqlType::NVarChar:
        if (maxText || c.maxLength > static_cast<int>(kMaxNChars)) {
            p.wire = ctx_.version.tds72 ? Wire::NVarCharPlp : Wire::NText;
        } else {
            p.wire = Wire::NVarChar;
            p.maxLen = static_cast<std::uint32_t>(c.maxLength);
        }
        break;
    case SqlType::VarBinary:
        if (maxText || c.maxLength > static_cast<int>(kMaxBytes)) {
            p.wire = ctx_.version.tds72 ? Wire::VarBinaryPlp : Wire::Image;
        } else {
            p.wire = Wire::VarBinary;
            p.maxLen = static_cast<std::uint32_t>(c.maxLength);
        }
        break;
    case SqlType::UniqueIdentifier:
        p.wire = Wire::Guid;
        break;
    }
    // The types that share a family with another but not its wire form. text, ntext and
    // image keep their own tokens at every version, as SQL Server sends them.
    switch (c.variant) {
    case TypeVariant::SmallMoney:
        p.wire = Wire::Money4;
        break;
    case TypeVariant::SmallDateTime:
        p.wire = Wire::DateTime4;
        break;
    case TypeVariant::Text:
        p.wire = Wire::Text;
        break;
    case TypeVariant::NText:
        p.wire = Wire::NText;
        break;
    case TypeVariant::Image:
        p.wire = Wire::Image;
        break;
    case TypeVariant::Xml:
        // Before TDS 7.2 xml goes out as ntext.
        p.wire = ctx_.version.tds72 ? Wire::Xml : Wire::NText;
        break;
    case TypeVariant::DateTimeOffset:
        p.wire = ctx_.version.tds73 ? Wire::DateTimeOffset : Wire::DateTimeOffsetText;
        // 26 characters, which include the offset, plus the point and digits; scale 7 gives 34.
        p.maxLen = static_cast<std::uint32_t>(26 + (scale7 > 0 ? scale7 + 1 : 0));
        break;
    case TypeVariant::SqlVariant:
        p.wire = Wire::Variant;
        break;
    case TypeVariant::Numeric: // decimal's wire form; only the type byte differs
    case TypeVariant::None:
        break;
    }
    return p;
}

// Opens a result set. With no columns, or more than 4096, haveColumns_ stays false, and row() then
// accepts rows without writing them.
void ResultEncoder::columns(const std::vector<ColumnInfo> &cols)
{
    if (stop_ != Stop::None) {
        return;
    }
    flushPendingDone();
    plans_.clear();
    haveColumns_ = false;
    rowsInResult_ = 0;
    if (cols.empty() || cols.size() > 4096) {
        return; // no result set that a client could read
    }
    for (const ColumnInfo &c : cols) {
        plans_.push_back(planFor(c));
    }
    putColumnMetadata();
    haveColumns_ = true;
}

// Each column gets a user type (4 bytes from TDS 7.2, else 2), flags, its type description, a
// table name for the text types, and its name. putReturnValue() relies on exactly this layout when
// it cuts out the type description.
void ResultEncoder::putColumnMetadata()
{
    const WireVersion &v = ctx_.version;
    out_.put8(token::ColMetadata);
    out_.put16(static_cast<std::uint16_t>(plans_.size()));
    for (const ColumnPlan &p : plans_) {
        if (v.tds72) {
            out_.put32(0); // user type
        } else {
            out_.put16(0);
        }
        out_.put16(static_cast<std::uint16_t>((p.nullable ? 0x01 : 0) | kUpdatableUnknown));
        bool tableName = false;
        switch (p.wire) {
        case Wire::Int1:
        case Wire::Int2:
        case Wire::Int4:
        case Wire::Int8:
            out_.put8(ttype::IntN);
            out_.put8(p.wire == Wire::Int1   ? 1
                      : p.wire == Wire::Int2 ? 2
                      : p.wire == Wire::Int4 ? 4
                                             : 8);
            break;
        case Wire::Bit:
            out_.put8(ttype::BitN);
            out_.put8(1);
            break;
        case Wire::Flt4:
        case Wire::Flt8:
            out_.put8(ttype::FltN);
            out_.put8(p.wire == Wire::Flt4 ? 4 : 8);
            break;
        case Wire::Decimal:
            // SQL Server describes a numeric column as NUMERICN and a decimal one as
            // DECIMALN: DB-Library and ODBC tell them apart (SYBNUMERIC 108 / SQL_NUMERIC).
            out_.put8(p.variant == TypeVariant::Numeric ? ttype::NumericN : ttype::DecimalN);
            out_.put8(p.decimalBytes);
            out_.put8(p.precision);
            out_.put8(p.scale);
            break;
        case Wire::Money:
        case Wire::Money4:
            out_.put8(ttype::MoneyN);
            out_.put8(p.wire == Wire::Money ? 8 : 4);
            break;
        case Wire::DateTime:
        case Wire::DateTime4:
            out_.put8(ttype::DateTimN);
            out_.put8(p.wire == Wire::DateTime ? 8 : 4);
            break;
        case Wire::DateTimeOffset:
            out_.put8(ttype::DateTimeOffsetN);
            out_.put8(p.scale);
            break;
        case Wire::Xml:
            out_.put8(ttype::Xml);
            out_.put8(0); // no schema collection
            break;
        case Wire::Variant:
            out_.put8(ttype::Variant);
            out_.put32(kMaxVariant);
            break;
        case Wire::DateTime2:
            out_.put8(ttype::DateTime2N);
            out_.put8(p.scale);
            break;
        case Wire::Date:
            out_.put8(ttype::DateN);
            break;
        case Wire::Time:
            out_.put8(ttype::TimeN);
            out_.put8(p.scale);
            break;
        case Wire::DateText:
        case Wire::TimeText:
        case Wire::DateTime2Text:
        case Wire::DateTimeOffsetText:
        case Wire::NVarChar:
            out_.put8(ttype::NVarChar);
            // Lengths of the UTF-16 types are in bytes, so nvarchar(50) is sent as 100. The
            // pre-7.3 date and time text forms are described as nvarchar of their character
            // length.
            out_.put16(static_cast<std::uint16_t>(2 * p.maxLen));
            out_.putBytes(kCollation, 5);
            break;
        case Wire::NChar:
            out_.put8(ttype::NChar);
            out_.put16(static_cast<std::uint16_t>(2 * p.maxLen));
            out_.putBytes(kCollation, 5);
            break;
        case Wire::NVarCharPlp:
            out_.put8(ttype::NVarChar);
            // 0xFFFF as the maximum length marks a PLP (max) column.
            out_.put16(0xFFFF);
            out_.putBytes(kCollation, 5);
            break;
        case Wire::Char:
        case Wire::VarChar:
            out_.put8(p.wire == Wire::Char ? ttype::BigChar : ttype::BigVarChar);
            out_.put16(static_cast<std::uint16_t>(p.maxLen));
            out_.putBytes(kCollation, 5);
            break;
        case Wire::VarCharPlp:
            out_.put8(ttype::BigVarChar);
            out_.put16(0xFFFF);
            out_.putBytes(kCollation, 5);
            break;
        case Wire::Binary:
        case Wire::VarBinary:
            out_.put8(p.wire == Wire::Binary ? ttype::BigBinary : ttype::BigVarBin);
            out_.put16(static_cast<std::uint16_t>(p.maxLen));
            break;
        case Wire::VarBinaryPlp:
            out_.put8(ttype::BigVarBin);
            out_.put16(0xFFFF);
            break;
        case Wire::Text:
            out_.put8(ttype::Text);
            out_.put32(0x7FFFFFFF);
            out_.putBytes(kCollation, 5);
            tableName = true;
            break;
        case Wire::NText:
            out_.put8(ttype::NText);
            out_.put32(0x7FFFFFFE);
            out_.putBytes(kCollation, 5);
            tableName = true;
            break;
        case Wire::Image:
            out_.put8(ttype::Image);
            out_.put32(0x7FFFFFFF);
            tableName = true;
            break;
        case Wire::Guid:
            out_.put8(ttype::Guid);
            out_.put8(16);
            break;
        }
        if (tableName) {
            // No table is named: TDS 7.2 and later count the parts of a multi-part name,
            // TDS 7.1 has one US_VARCHAR.
            if (v.tds72) {
                out_.put8(0);
            } else {
                out_.put16(0);
            }
        }
        putBVarChar(out_, p.name);
    }
}

// ---------------------------------------------------------------------------------------
// Rows

void ResultEncoder::putNull(const ColumnPlan &p)
{
    switch (p.wire) {
    case Wire::DateText:
    case Wire::TimeText:
    case Wire::DateTime2Text:
    case Wire::DateTimeOffsetText:
    case Wire::Char:
    case Wire::VarChar:
    case Wire::NChar:
    case Wire::NVarChar:
    case Wire::Binary:
    case Wire::VarBinary:
        // Types with a two-byte length use 0xFFFF as NULL.
        out_.put16(0xFFFF);
        break;
    case Wire::VarCharPlp:
    case Wire::NVarCharPlp:
    case Wire::VarBinaryPlp:
    case Wire::Xml:
        // A PLP or xml value of all ones in its 8-byte total length is NULL.
        out_.put64(~0ULL);
        break;
    case Wire::Variant:
        // A sql_variant of length 0 is NULL.
        out_.put32(0);
        break;
    default:
        // Every other type has a one-byte length, and text/ntext/image a one-byte text
        // pointer length: zero means NULL for all of them.
        out_.put8(0);
        break;
    }
}

// Returns false once output has stopped for any reason, and true without writing anything when no
// result set is open.
bool ResultEncoder::row(const Cell *cells)
{
    if (stop_ != Stop::None) {
        return false;
    }
    if (!haveColumns_) {
        return true;
    }
    // The close-after-rows fault switch is checked both before and after the row: 0 closes before
    // the first row, and 2 closes right after the second row has been sent unended.
    if (ctx_.closeAfterRows >= 0 && rowsInResult_ >= ctx_.closeAfterRows) {
        ctx_.channel.sendAllUnended();
        ctx_.channel.shutdown();
        stop_ = Stop::Lost;
        return false;
    }
    const std::size_t rowStart = out_.size();
    const std::size_t n = plans_.size();
    bool nbc = false;
    // NBCROW is used only when the version allows it and at least one cell is NULL; otherwise a
    // plain ROW is written.
    if (ctx_.version.nbcRow) {
        for (std::size_t k = 0; k < n; ++k) {
            if (cells[k].kind == Cell::Null) {
                nbc = true;
                break;
            }
        }
    }
    std::size_t bitmapAt = 0;
    if (nbc) {
        out_.put8(token::NbcRow);
        bitmapAt = out_.size();
        // One bit per column: 10 columns need 2 bytes, and column 9 sets bit 1 of the second byte.
        const std::size_t bytes = (n + 7) / 8;
        std::memset(out_.append(bytes), 0, bytes);
    } else {
        out_.put8(token::Row);
    }
    for (std::size_t k = 0; k < n; ++k) {
        const ColumnPlan &p = plans_[k];
        const Cell &c = cells[k];
        if (c.kind != Cell::Null) {
            if (encodeValue(p, c)) {
                continue;
            }
            // A value its column's type cannot carry fails the statement; sending NULL
            // instead would quietly change data, the very fault a test peer must show.
            out_.truncate(rowStart);
            failConversion(p);
            return false;
        }
        if (nbc) {
            // A NULL under NBCROW writes no value at all; its bit alone says so.
            out_.data()[bitmapAt + k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
        } else {
            putNull(p);
        }
    }
    ++rowsInResult_;
    if (ctx_.closeAfterRows >= 0 && rowsInResult_ >= ctx_.closeAfterRows) {
        ctx_.channel.sendAllUnended();
        ctx_.channel.shutdown();
        stop_ = Stop::Lost;
        return false;
    }
    // The socket is checked only after a send, when the client has had the chance to answer with
    // an ATTENTION.
    if (out_.size() > flushAt_) {
        if (!flushIfFull()) {
            return false;
        }
        // Checked only when packets went out, so a fast stream costs no syscall per row.
        if (ctx_.channel.attentionArrived()) {
            stop_ = Stop::Cancelled;
            return false;
        }
        if (!ctx_.channel.alive()) {
            stop_ = Stop::Lost;
            return false;
        }
    }
    return true;
}

// Reports error 245 for the column, closes the statement with a held DONE carrying the error bit,
// and stops any further output for the request. beginRpc() clears the stop for the next call.
void ResultEncoder::failConversion(const ColumnPlan &p)
{
    Message m;
    m.number = 245;
    m.severity = 16;
    m.text = "Conversion failed when converting the value of column '" + p.name +
             "' to data type " + typeName(p.sqlType, p.variant) + ".";
    flushPendingDone();
    putMessage(out_, true, m, ctx_.version);
    errorSinceDone_ = true;
    holdDone(false, 0, true);
    stop_ = Stop::Failed;
}

// The fault switch that overwrites the day field just written at `at` with a count one past the
// last day allowed; at + 1 skips the length byte. Other wire forms are left as they are.
void ResultEncoder::putDayOutOfRange(const ColumnPlan &p, std::size_t at)
{
    if (!ctx_.datesOutOfRange) {
        return;
    }
    // A day count no server sends: 10000-01-01, the day after the last each form holds.
    std::uint8_t *o = out_.data() + at;
    const auto putDays = [](std::uint8_t *to, std::uint32_t days) {
        for (int k = 0; k < 3; ++k) {
            to[k] = static_cast<std::uint8_t>(days >> (8 * k));
        }
    };
    switch (p.wire) {
    case Wire::DateTime:
        // datetime counts 4-byte days from 1900; date, datetime2 and datetimeoffset hold 3-byte
        // days after any time bytes.
        store32(o + 1, static_cast<std::uint32_t>(kDaysMax + 1 - kDays1900));
        break;
    case Wire::Date:
        putDays(o + 1, static_cast<std::uint32_t>(kDaysMax + 1));
        break;
    case Wire::DateTime2:
    case Wire::DateTimeOffset:
        putDays(o + 1 + timeBytes(p.scale), static_cast<std::uint32_t>(kDaysMax + 1));
        break;
    default:
        break;
    }
}

bool ResultEncoder::putDateTimeValue(const ColumnPlan &p, const Cell &c)
{
    // Only Text cells are parsed. A value with no date takes the 1900 base day, and one with no
    // time takes midnight.
    if (c.kind != Cell::Text) {
        return false;
    }
    DateTimeValue v;
    if (!parseDateTimeText(c.p, c.n, v)) {
        return false;
    }
    std::int64_t days = v.hasDate ? v.days : kDays1900;
    const std::int64_t ticks = v.hasTime ? v.ticks : 0;
    switch (p.wire) {
    case Wire::DateTime4: {
        // To the minute, 29.999 s and up rounding up, as SQL Server stores it.
        std::int64_t minutes = (ticks + 300010000LL) / 600000000LL;
        // Rounding up past midnight carries into the next day, and that day must still lie within
        // the smalldatetime range.
        if (minutes >= 1440) {
            minutes -= 1440;
            ++days;
        }
        static constexpr std::int64_t kLast = daysFromCivil(2079, 6, 6);
        if (days < kDays1900 || days > kLast) {
            return false;
        }
        std::uint8_t *o = out_.append(5);
        o[0] = 4;
        store16(o + 1, static_cast<std::uint32_t>(days - kDays1900));
        store16(o + 3, static_cast<std::uint32_t>(minutes));
        return true;
    }
    case Wire::DateTime: {
        // Converts to three-hundredths of a second, rounded: 1 s is 10,000,000 ticks, and
        // (30,000,000 + 50,000) / 100,000 gives 300.
        std::int64_t t300 = (ticks * 3 + 50000) / 100000;
        if (t300 >= 300LL * 86400) {
            t300 -= 300LL * 86400;
            ++days;
        }
        static const std::int64_t kMin = daysFromCivil(1753, 1, 1);
        if (days < kMin || days > kDaysMax) {
            return false;
        }
        std::uint8_t *o = out_.append(9);
        o[0] = 8;
        store32(o + 1, static_cast<std::uint32_t>(static_cast<std::int32_t>(days - kDays1900)));
        store32(o + 5, static_cast<std::uint32_t>(t300));
        return true;
    }
    case Wire::DateTime2:
    case Wire::Time: {
        std::int64_t units = ticksToScale(ticks, p.scale);
        // Units per day at the column's scale; scale 3 gives 86,400,000.
        const std::int64_t perDay = 86400LL * static_cast<std::int64_t>(pow10u128(p.scale));
        if (units >= perDay) {
            units -= perDay;
            ++days;
        }
        const std::uint8_t tb = timeBytes(p.scale);
        const bool withDate = p.wire == Wire::DateTime2;
        // For time the carried day is simply dropped, since there is no date to carry it.
        if (withDate && days > kDaysMax) {
            return false;
        }
        // The length byte counts the time bytes plus 3 date bytes for datetime2.
        std::uint8_t *o = out_.append(1 + tb + (withDate ? 3 : 0));
        o[0] = static_cast<std::uint8_t>(tb + (withDate ? 3 : 0));
        for (int k = 0; k < tb; ++k) {
            o[1 + k] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(units) >> (8 * k));
        }
        if (withDate) {
            for (int k = 0; k < 3; ++k) {
                o[1 + tb + k] = static_cast<std::uint8_t>(days >> (8 * k));
            }
        }
        return true;
    }
    case Wire::Date: {
        // A date column needs a date in the text; a bare time fails.
        if (!v.hasDate) {
            return false;
        }
        std::uint8_t *o = out_.append(4);
        o[0] = 3;
        for (int k = 0; k < 3; ++k) {
            o[1 + k] = static_cast<std::uint8_t>(days >> (8 * k));
        }
        return true;
    }
    default: {
        // The text forms for clients older than TDS 7.3.
        char buf[40];
        std::size_t len = 0;
        std::int64_t t = ticks;
        if (p.wire != Wire::TimeText) {
            if (p.wire == Wire::DateText && !v.hasDate) {
                return false;
            }
            len = formatDate(days, buf);
        }
        if (p.wire != Wire::DateText) {
            // Round to the column's scale the way the binary forms do.
            const std::int64_t unit = static_cast<std::int64_t>(pow10u128(7 - p.scale));
            // Rounds to the column's scale; at scale 3 the unit is 10,000 ticks, so 23:59:59.9996
            // becomes 24:00:00.000.
            t = (t + unit / 2) / unit * unit;
            if (t >= kTicksPerDay) {
                // That case fails for datetime2 text, since its day cannot carry, and wraps to
                // 00:00:00 for time text.
                if (p.wire == Wire::DateTime2Text) {
                    return false;
                }
                t -= kTicksPerDay;
            }
            if (len != 0) {
                buf[len++] = ' ';
            }
            len += formatTime(t, p.scale, buf + len);
        }
        // Each ASCII character becomes one UTF-16LE unit with a zero high byte, and the length
        // prefix counts bytes.
        std::uint8_t *o = out_.append(2 + 2 * len);
        store16(o, static_cast<std::uint32_t>(2 * len));
        for (std::size_t k = 0; k < len; ++k) {
            o[2 + 2 * k] = static_cast<std::uint8_t>(buf[k]);
            o[3 + 2 * k] = 0;
        }
        return true;
    }
    }
}

// Writes one non-NULL value in its plan's wire form, length prefix included, and returns false
// when the cell cannot be converted; row() then removes the partial row.
bool ResultEncoder::encodeValue(const ColumnPlan &p, const Cell &c)
{
    char scratch[64];
    switch (p.wire) {
    case Wire::Int1:
    case Wire::Int2:
    case Wire::Int4:
    case Wire::Int8: {
        std::int64_t v = 0;
        if (!cellToInt(c, v)) {
            return false;
        }
        std::uint8_t size = 8;
        if (p.wire == Wire::Int1) {
            // tinyint is unsigned, so only 0..255 fits.
            if (v < 0 || v > 255) {
                return false;
            }
            size = 1;
        } else if (p.wire == Wire::Int2) {
            if (v < INT16_MIN || v > INT16_MAX) {
                return false;
            }
            size = 2;
        } else if (p.wire == Wire::Int4) {
            if (v < INT32_MIN || v > INT32_MAX) {
                return false;
            }
            size = 4;
        }
        std::uint8_t *o = out_.append(1u + size);
        o[0] = size;
        // Little-endian two's complement, so -1 in a smallint column becomes FF FF.
        const auto u = static_cast<std::uint64_t>(v);
        for (int k = 0; k < size; ++k) {
            o[1 + k] = static_cast<std::uint8_t>(u >> (8 * k));
        }
        return true;
    }
    case Wire::Bit: {
        bool b = false;
        if (!cellToBit(c, b)) {
            return false;
        }
        std::uint8_t *o = out_.append(2);
        o[0] = 1;
        o[1] = b ? 1 : 0;
        return true;
    }
    case Wire::Flt4: {
        double d = 0;
        // A value beyond the float range fails rather than becoming infinity; smaller values lose
        // only precision.
        if (!cellToDouble(c, d) || std::fabs(d) > FLT_MAX) {
            return false;
        }
        const float f = static_cast<float>(d);
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        std::uint8_t *o = out_.append(5);
        o[0] = 4;
        store32(o + 1, bits);
        return true;
    }
    case Wire::Flt8: {
        double d = 0;
        if (!cellToDouble(c, d)) {
            return false;
        }
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        std::uint8_t *o = out_.append(9);
        o[0] = 8;
        store64(o + 1, bits);
        return true;
    }
    case Wire::Decimal: {
        ScaledDecimal dec;
        if (!cellToDecimal(c, p.scale, p.precision, dec)) {
            return false;
        }
        std::uint8_t *o = out_.append(1u + p.decimalBytes);
        o[0] = p.decimalBytes;
        // The sign byte is 1 for positive and 0 for negative, followed by the magnitude
        // little-endian: 12.34 in decimal(5,2) gives 05 01 D2 04 00 00.
        o[1] = dec.negative ? 0 : 1;
        UInt128 m = dec.magnitude;
        for (int k = 0; k < p.decimalBytes - 1; ++k) {
            o[2 + k] = static_cast<std::uint8_t>(m);
            m >>= 8;
        }
        return true;
    }
    case Wire::Money4:
        return putMoney4Value(c);
    case Wire::Variant:
        return putVariantValue(c);
    case Wire::DateTimeOffset:
    case Wire::DateTimeOffsetText: {
        const std::size_t mark = out_.size();
        if (!putDateTimeOffsetValue(p, c)) {
            return false;
        }
        putDayOutOfRange(p, mark);
        return true;
    }
    case Wire::Money: {
        ScaledDecimal dec;
        if (!cellToDecimal(c, 4, 19, dec)) {
            return false;
        }
        // The limit lets INT64_MIN through for negatives only. A negative value is stored as two's
        // complement, so -1.5 becomes 2^64 - 15000.
        const UInt128 limit = static_cast<UInt128>(INT64_MAX) + (dec.negative ? 1 : 0);
        if (dec.magnitude > limit) {
            return false;
        }
        const auto mag = static_cast<std::uint64_t>(dec.magnitude);
        const std::uint64_t v = dec.negative ? ~mag + 1 : mag;
        std::uint8_t *o = out_.append(9);
        o[0] = 8;
        // money is two 32-bit halves, the high one first.
        store32(o + 1, static_cast<std::uint32_t>(v >> 32));
        store32(o + 5, static_cast<std::uint32_t>(v));
        return true;
    }
    case Wire::DateTime:
    case Wire::DateTime4:
    case Wire::DateTime2:
    case Wire::Date:
    case Wire::Time:
    case Wire::DateText:
    case Wire::TimeText:
    case Wire::DateTime2Text: {
        const std::size_t mark = out_.size();
        if (!putDateTimeValue(p, c)) {
            return false;
        }
        putDayOutOfRange(p, mark);
        return true;
    }
    case Wire::Guid: {
        std::uint8_t bytes[16];
        // A 16-byte Blob is taken as the raw GUID; otherwise only text that parses as a GUID
        // works.
        if (c.kind == Cell::Blob && c.n == 16) {
            std::memcpy(bytes, c.p, 16);
        } else if (c.kind != Cell::Text || !parseGuidText(c.p, c.n, bytes)) {
            return false;
        }
        std::uint8_t *o = out_.append(17);
        o[0] = 16;
        std::memcpy(o + 1, bytes, 16);
        return true;
    }
    case Wire::NChar:
    case Wire::NVarChar: {
        const TextRef t = cellText(c, scratch, sizeof scratch);
        const bool pad = p.wire == Wire::NChar;
        // Two bytes are reserved per input byte, since UTF-8 never has fewer bytes than the UTF-16
        // units it becomes, and nchar needs at least its padded width.
        const std::size_t room = 2 * std::max<std::size_t>(t.n, pad ? p.maxLen : 0);
        std::uint8_t *o = out_.reserveTail(2 + room);
        std::size_t units = utf8ToUtf16Le(t.p, t.n, o + 2);
        // Over-long text is cut to maxLen units by utf16SafeCut() rather than failing.
        if (units > p.maxLen) {
            units = utf16SafeCut(o + 2, p.maxLen);
        }
        // nchar is padded with spaces up to its declared width.
        for (; pad && units < p.maxLen; ++units) {
            o[2 + 2 * units] = ' ';
            o[3 + 2 * units] = 0;
        }
        store16(o, static_cast<std::uint32_t>(2 * units));
        out_.commit(2 + 2 * units);
        return true;
    }
    case Wire::Xml:
    case Wire::NVarCharPlp: {
        const TextRef t = cellText(c, scratch, sizeof scratch);
        // The PLP layout is an 8-byte total length, a 4-byte chunk length, the data and a 4-byte
        // zero terminator; "ab" gives total 4, chunk 4, four bytes and the terminator.
        std::uint8_t *o = out_.reserveTail(16 + 2 * t.n);
        const std::size_t bytes = 2 * utf8ToUtf16Le(t.p, t.n, o + 12);
        store64(o, bytes);
        // An empty value has total 0 followed directly by the terminator, 12 bytes in all.
        if (bytes == 0) {
            store32(o + 8, 0);
            out_.commit(12);
            return true;
        }
        store32(o + 8, static_cast<std::uint32_t>(bytes));
        store32(o + 12 + bytes, 0);
        out_.commit(16 + bytes);
        return true;
    }
    case Wire::Char:
    case Wire::VarChar: {
        const TextRef t = cellText(c, scratch, sizeof scratch);
        const bool pad = p.wire == Wire::Char;
        const std::size_t room = std::max<std::size_t>(t.n, pad ? p.maxLen : 0);
        std::uint8_t *o = out_.reserveTail(2 + room);
        // The converted text is cut to the declared byte length; char is then padded with spaces.
        std::size_t len = std::min<std::size_t>(utf8ToCp1252(t.p, t.n, o + 2), p.maxLen);
        for (; pad && len < p.maxLen; ++len) {
            o[2 + len] = ' ';
        }
        store16(o, static_cast<std::uint32_t>(len));
        out_.commit(2 + len);
        return true;
    }
    case Wire::VarCharPlp: {
        const TextRef t = cellText(c, scratch, sizeof scratch);
        std::uint8_t *o = out_.reserveTail(16 + t.n);
        const std::size_t len = utf8ToCp1252(t.p, t.n, o + 12);
        store64(o, len);
        if (len == 0) {
            store32(o + 8, 0);
            out_.commit(12);
            return true;
        }
        store32(o + 8, static_cast<std::uint32_t>(len));
        store32(o + 12 + len, 0);
        out_.commit(16 + len);
        return true;
    }
    case Wire::Binary:
    case Wire::VarBinary: {
        const TextRef t = cellText(c, scratch, sizeof scratch);
        const bool pad = p.wire == Wire::Binary;
        // binary is zero-padded to its declared length, while varbinary sends at most maxLen
        // bytes.
        const std::size_t len = std::min<std::size_t>(t.n, p.maxLen);
        const std::size_t total = pad ? p.maxLen : len;
        std::uint8_t *o = out_.append(2 + total);
        store16(o, static_cast<std::uint32_t>(total));
        std::memcpy(o + 2, t.p, len);
        std::memset(o + 2 + len, 0, total - len);
        return true;
    }
    case Wire::VarBinaryPlp: {
        const TextRef t = cellText(c, scratch, sizeof scratch);
        if (t.n == 0) {
            std::uint8_t *o = out_.append(12);
            store64(o, 0);
            store32(o + 8, 0);
            return true;
        }
        std::uint8_t *o = out_.append(16 + t.n);
        store64(o, t.n);
        store32(o + 8, static_cast<std::uint32_t>(t.n));
        std::memcpy(o + 12, t.p, t.n);
        store32(o + 12 + t.n, 0);
        return true;
    }
    case Wire::Text:
    case Wire::NText:
    case Wire::Image: {
        const TextRef t = cellText(c, scratch, sizeof scratch);
        // A text pointer and timestamp that no client dereferences, then the length.
        constexpr std::size_t kHead = 1 + 16 + 8 + 4;
        const std::size_t room = p.wire == Wire::NText ? 2 * t.n : t.n;
        std::uint8_t *o = out_.reserveTail(kHead + room);
        o[0] = 16;
        std::memset(o + 1, 0, 24);
        std::size_t len = 0;
        if (p.wire == Wire::NText) {
            len = 2 * utf8ToUtf16Le(t.p, t.n, o + kHead);
        } else if (p.wire == Wire::Text) {
            len = utf8ToCp1252(t.p, t.n, o + kHead);
        } else {
            std::memcpy(o + kHead, t.p, t.n);
            len = t.n;
        }
        store32(o + kHead - 4, static_cast<std::uint32_t>(len));
        out_.commit(kHead + len);
        return true;
    }
    }
    return false;
}

// Scales to four decimals within precision 10 and must fit a signed 32-bit count: 1.2345 is sent
// as 12345.
bool ResultEncoder::putMoney4Value(const Cell &c)
{
    ScaledDecimal dec;
    if (!cellToDecimal(c, 4, 10, dec)) {
        return false;
    }
    // smallmoney is a 32-bit count of ten-thousandths.
    const UInt128 limit = static_cast<UInt128>(INT32_MAX) + (dec.negative ? 1 : 0);
    if (dec.magnitude > limit) {
        return false;
    }
    const auto mag = static_cast<std::uint32_t>(dec.magnitude);
    std::uint8_t *o = out_.append(5);
    o[0] = 4;
    store32(o + 1, dec.negative ? ~mag + 1 : mag);
    return true;
}

bool ResultEncoder::putDateTimeOffsetValue(const ColumnPlan &p, const Cell &c)
{
    if (c.kind != Cell::Text) {
        return false;
    }
    DateTimeValue v;
    if (!parseDateTimeText(c.p, c.n, v) || !v.hasDate) {
        return false;
    }
    // The wire carries the UTC instant and the offset; the text form the local time.
    std::int64_t days = v.days;
    // The time is first rounded to the column's scale; a carry past midnight moves it to the next
    // day.
    std::int64_t units = ticksToScale(v.hasTime ? v.ticks : 0, p.scale);
    const auto perSecond = static_cast<std::int64_t>(pow10u128(p.scale));
    const std::int64_t perDay = 86400LL * perSecond;
    if (units >= perDay) {
        units -= perDay;
        ++days;
    }
    const int offset = v.hasOffset ? v.offsetMinutes : 0;
    // The text form keeps the local time and appends the offset as " +hh:mm"; -330 minutes gives "
    // -05:30".
    if (p.wire == Wire::DateTimeOffsetText) {
        char buf[48];
        std::size_t len = formatDate(days, buf);
        buf[len++] = ' ';
        len += formatTime(units * static_cast<std::int64_t>(pow10u128(7 - p.scale)), p.scale,
                          buf + len);
        const int a = offset < 0 ? -offset : offset;
        len += static_cast<std::size_t>(std::snprintf(buf + len, sizeof buf - len, " %c%02d:%02d",
                                                      offset < 0 ? '-' : '+', a / 60, a % 60));
        std::uint8_t *o = out_.append(2 + 2 * len);
        store16(o, static_cast<std::uint32_t>(2 * len));
        for (std::size_t k = 0; k < len; ++k) {
            o[2 + 2 * k] = static_cast<std::uint8_t>(buf[k]);
            o[3 + 2 * k] = 0;
        }
        return true;
    }
    // The binary form stores UTC: 01:00 at +02:00 becomes 23:00 on the previous day.
    units -= static_cast<std::int64_t>(offset) * 60 * perSecond;
    if (units < 0) {
        units += perDay;
        --days;
    } else if (units >= perDay) {
        units -= perDay;
        ++days;
    }
    // After the shift the day must still lie between day 0 and the last day allowed.
    if (days < 0 || days > kDaysMax) {
        return false;
    }
    const std::uint8_t tb = timeBytes(p.scale);
    std::uint8_t *o = out_.append(1u + tb + 3 + 2);
    o[0] = static_cast<std::uint8_t>(tb + 3 + 2);
    for (int k = 0; k < tb; ++k) {
        o[1 + k] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(units) >> (8 * k));
    }
    for (int k = 0; k < 3; ++k) {
        o[1 + tb + k] = static_cast<std::uint8_t>(days >> (8 * k));
    }
    // The offset in minutes is stored as 16-bit two's complement, so -300 becomes 0xFED4.
    store16(o + 1 + tb + 3, static_cast<std::uint32_t>(static_cast<std::uint16_t>(offset)));
    return true;
}

bool ResultEncoder::putBaseVariantValue(const ColumnInfo &base, const Cell &value)
{
    // [MS-TDS] 2.2.5.5.4: length, base type, the count of property bytes, the properties,
    // then the value as its base type sends it, without the length in front of it.
    const ColumnPlan p = planFor(base);
    std::uint8_t type = 0;
    std::vector<std::uint8_t> props;
    std::size_t lengthBytes = 1;
    // The maximum length in bytes, little-endian; the UTF-16 types double it, so nvarchar(10)
    // gives 20.
    const auto maxBytes = [&p](bool wide) {
        const std::uint32_t bytes = wide ? 2 * p.maxLen : p.maxLen;
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(bytes),
                                         static_cast<std::uint8_t>(bytes >> 8)};
    };
    // The character types carry a collation and a maximum length as properties, and their values
    // have a 2-byte length prefix to strip.
    const auto withCollation = [&](bool wide) {
        props.assign(kCollation, kCollation + 5);
        const std::vector<std::uint8_t> size = maxBytes(wide);
        props.insert(props.end(), size.begin(), size.end());
        lengthBytes = 2;
    };
    switch (p.wire) {
    case Wire::Int1:
        type = ttype::Int1;
        break;
    case Wire::Int2:
        type = ttype::Int2;
        break;
    case Wire::Int4:
        type = ttype::Int4;
        break;
    case Wire::Int8:
        type = ttype::Int8;
        break;
    case Wire::Bit:
        type = ttype::Bit;
        break;
    case Wire::Flt4:
        type = ttype::Flt4;
        break;
    case Wire::Flt8:
        type = ttype::Flt8;
        break;
    case Wire::Money:
        type = ttype::Money;
        break;
    case Wire::Money4:
        type = ttype::Money4;
        break;
    case Wire::DateTime:
        type = ttype::DateTime;
        break;
    case Wire::DateTime4:
        type = ttype::DateTim4;
        break;
    case Wire::Guid:
        type = ttype::Guid;
        break;
    case Wire::Decimal:
        type = p.variant == TypeVariant::Numeric ? ttype::NumericN : ttype::DecimalN;
        props = {p.precision, p.scale};
        break;
    case Wire::Date:
        type = ttype::DateN;
        break;
    case Wire::Time:
        type = ttype::TimeN;
        props = {p.scale};
        break;
    case Wire::DateTime2:
        type = ttype::DateTime2N;
        props = {p.scale};
        break;
    case Wire::DateTimeOffset:
        type = ttype::DateTimeOffsetN;
        props = {p.scale};
        break;
    case Wire::Char:
        type = ttype::BigChar;
        withCollation(false);
        break;
    case Wire::VarChar:
        type = ttype::BigVarChar;
        withCollation(false);
        break;
    case Wire::NChar:
        type = ttype::NChar;
        withCollation(true);
        break;
    case Wire::NVarChar:
        type = ttype::NVarChar;
        withCollation(true);
        break;
    case Wire::Binary:
        type = ttype::BigBinary;
        props = maxBytes(false);
        lengthBytes = 2;
        break;
    case Wire::VarBinary:
        type = ttype::BigVarBin;
        props = maxBytes(false);
        lengthBytes = 2;
        break;
    default:
        // A (max) type, or a date of a client before TDS 7.3: no sql_variant holds it.
        return putVariantValue(value);
    }
    const std::size_t mark = out_.size();
    if (!encodeValue(p, value)) {
        out_.truncate(mark);
        return false;
    }
    const std::vector<std::uint8_t> encoded(out_.data() + mark + lengthBytes,
                                            out_.data() + out_.size());
    out_.truncate(mark);
    std::uint8_t *o = out_.append(4 + 2 + props.size() + encoded.size());
    store32(o, static_cast<std::uint32_t>(2 + props.size() + encoded.size()));
    o[4] = type;
    o[5] = static_cast<std::uint8_t>(props.size());
    std::copy(props.begin(), props.end(), o + 6);
    std::copy(encoded.begin(), encoded.end(), o + 6 + props.size());
    return true;
}

// A cell that decodes to a base type and value is encoded under that type; otherwise its storage
// class decides the base type.
bool ResultEncoder::putVariantValue(const Cell &c)
{
    ColumnInfo base;
    Cell value;
    if (decodeVariantCell(c, base, value)) {
        return putBaseVariantValue(base, value);
    }
    // A value the engine keeps no base type for goes as the type of its storage class:
    // int or bigint, float, nvarchar, varbinary ([MS-TDS] 2.2.5.5.4).
    switch (c.kind) {
    case Cell::Integer: {
        // An integer within the int32 range goes as int, anything else as bigint, so 3000000000 is
        // sent as bigint.
        const bool small = c.i >= INT32_MIN && c.i <= INT32_MAX;
        const std::uint32_t size = small ? 4 : 8;
        std::uint8_t *o = out_.append(4 + 2 + size);
        store32(o, 2 + size);
        o[4] = small ? ttype::Int4 : ttype::Int8;
        o[5] = 0;
        const auto u = static_cast<std::uint64_t>(c.i);
        for (std::uint32_t k = 0; k < size; ++k) {
            o[6 + k] = static_cast<std::uint8_t>(u >> (8 * k));
        }
        return true;
    }
    case Cell::Real: {
        std::uint64_t bits;
        std::memcpy(&bits, &c.d, 8);
        std::uint8_t *o = out_.append(4 + 2 + 8);
        store32(o, 2 + 8);
        o[4] = ttype::Flt8;
        o[5] = 0;
        store64(o + 6, bits);
        return true;
    }
    case Cell::Text: {
        // nvarchar: properties are the collation and the maximum length in bytes.
        constexpr std::size_t kHead = 4 + 2 + 5 + 2;
        std::uint8_t *o = out_.reserveTail(kHead + 2 * c.n);
        const std::size_t bytes = 2 * utf8ToUtf16Le(c.p, c.n, o + kHead);
        // Text longer than 8000 bytes in UTF-16, that is over 4000 units, cannot be a sql_variant
        // and fails.
        if (bytes > kMaxBytes) {
            return false;
        }
        store32(o, static_cast<std::uint32_t>(2 + 7 + bytes));
        o[4] = ttype::NVarChar;
        o[5] = 7;
        std::memcpy(o + 6, kCollation, 5);
        store16(o + 11, kMaxBytes);
        out_.commit(kHead + bytes);
        return true;
    }
    case Cell::Blob: {
        // A blob over 8000 bytes fails for the same reason; the property is the maximum length of
        // 8000.
        if (c.n > kMaxBytes) {
            return false;
        }
        std::uint8_t *o = out_.append(4 + 2 + 2 + c.n);
        store32(o, static_cast<std::uint32_t>(2 + 2 + c.n));
        o[4] = ttype::BigVarBin;
        o[5] = 2;
        store16(o + 6, kMaxBytes);
        if (c.n > 0) {
            std::memcpy(o + 8, c.p, c.n);
        }
        return true;
    }
    // NULL is never written here: row() handles NULL cells before encodeValue() is called.
    case Cell::Null:
        break;
    }
    return false;
}

} // namespace tds
