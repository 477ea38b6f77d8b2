#pragma once
// Writers for the fixed-layout tokens of a reply stream. The few layout differences between
// TDS 7.1 and 7.2+ (row counts, line numbers, user types) are keyed off WireVersion.

#include "engine.h"
#include "protocol/byte_buffer.h"

#include <cstdint>
#include <string_view>

namespace tds {

/// What the connection negotiated; decides the layouts that changed between versions.
struct WireVersion
{
    std::uint32_t raw = 0x74000004; // as in LOGINACK
    bool tds72 = true;              // ALL_HEADERS, PLP, u64 row counts, i32 line numbers
    bool tds73 = true;              // date, time, datetime2
    bool nbcRow = true;             // NBCROW (7.3 revision B and later)

    static WireVersion fromLogin(std::uint32_t loginVersion);
};

/// B_VARCHAR: a u8 count of UTF-16 units, then the units. Longer text is cut.
void putBVarChar(ByteBuffer &out, std::string_view utf8);
/// US_VARCHAR: a u16 count of UTF-16 units, then the units.
void putUsVarChar(ByteBuffer &out, std::string_view utf8);

void putEnvChange(ByteBuffer &out, std::uint8_t type, std::string_view newValue,
                  std::string_view oldValue);
void putEnvChangeBytes(ByteBuffer &out, std::uint8_t type, const std::uint8_t *newValue,
                       std::size_t newLen, const std::uint8_t *oldValue, std::size_t oldLen);
/// The transaction descriptor ENVCHANGEs 8, 9 and 10 (0 means no descriptor, sent empty).
void putTransactionEnvChange(ByteBuffer &out, std::uint8_t type, std::uint64_t newDescriptor,
                             std::uint64_t oldDescriptor);

/// ERROR (error == true) or INFO token.
void putMessage(ByteBuffer &out, bool error, const Message &m, const WireVersion &v);
void putDone(ByteBuffer &out, std::uint8_t tokenType, std::uint16_t status, std::uint16_t curCmd,
             std::uint64_t count, const WireVersion &v);
void putLoginAck(ByteBuffer &out, const WireVersion &v);
void putReturnStatus(ByteBuffer &out, std::int32_t status);

} // namespace tds
