#include "protocol/token_writer.h"

#include "protocol/tds_constants.h"
#include "protocol/text_codec.h"

namespace tds {

namespace {

/// Writes utf8 as UTF-16LE after a length prefix of prefixBytes (1 or 2) counting units,
/// cut to maxUnits.
void putCountedUtf16(ByteBuffer &out, std::string_view utf8, int prefixBytes, std::size_t maxUnits)
{
    const std::size_t at = out.size();
    std::uint8_t *p = out.reserveTail(static_cast<std::size_t>(prefixBytes) + 2 * utf8.size());
    std::size_t units = utf8ToUtf16Le(utf8.data(), utf8.size(), p + prefixBytes);
    if (units > maxUnits) {
        units = utf16SafeCut(p + prefixBytes, maxUnits);
    }
    out.commit(static_cast<std::size_t>(prefixBytes) + 2 * units);
    if (prefixBytes == 1) {
        out.data()[at] = static_cast<std::uint8_t>(units);
    } else {
        out.patch16(at, static_cast<std::uint16_t>(units));
    }
}

void putDescriptor(ByteBuffer &out, std::uint64_t descriptor)
{
    if (descriptor == 0) {
        out.put8(0);
    } else {
        out.put8(8);
        out.put64(descriptor);
    }
}

} // namespace

WireVersion WireVersion::fromLogin(std::uint32_t loginVersion)
{
    WireVersion v;
    v.raw = loginVersion;
    const std::uint32_t major = loginVersion == version::Tds71Rev0 ? 0x71 : loginVersion >> 24;
    v.tds72 = major >= 0x72;
    v.tds73 = major >= 0x73;
    v.nbcRow = major >= 0x74 || loginVersion == version::Tds73B;
    return v;
}

void putBVarChar(ByteBuffer &out, std::string_view utf8)
{
    putCountedUtf16(out, utf8, 1, 255);
}

void putUsVarChar(ByteBuffer &out, std::string_view utf8)
{
    putCountedUtf16(out, utf8, 2, 65535);
}

void putEnvChange(ByteBuffer &out, std::uint8_t type, std::string_view newValue,
                  std::string_view oldValue)
{
    out.put8(token::EnvChange);
    const std::size_t lenAt = out.size();
    out.put16(0);
    out.put8(type);
    putBVarChar(out, newValue);
    putBVarChar(out, oldValue);
    out.patch16(lenAt, static_cast<std::uint16_t>(out.size() - lenAt - 2));
}

void putEnvChangeBytes(ByteBuffer &out, std::uint8_t type, const std::uint8_t *newValue,
                       std::size_t newLen, const std::uint8_t *oldValue, std::size_t oldLen)
{
    out.put8(token::EnvChange);
    out.put16(static_cast<std::uint16_t>(3 + newLen + oldLen));
    out.put8(type);
    out.put8(static_cast<std::uint8_t>(newLen));
    out.putBytes(newValue, newLen);
    out.put8(static_cast<std::uint8_t>(oldLen));
    out.putBytes(oldValue, oldLen);
}

void putTransactionEnvChange(ByteBuffer &out, std::uint8_t type, std::uint64_t newDescriptor,
                             std::uint64_t oldDescriptor)
{
    out.put8(token::EnvChange);
    const std::size_t lenAt = out.size();
    out.put16(0);
    out.put8(type);
    putDescriptor(out, newDescriptor);
    putDescriptor(out, oldDescriptor);
    out.patch16(lenAt, static_cast<std::uint16_t>(out.size() - lenAt - 2));
}

void putMessage(ByteBuffer &out, bool error, const Message &m, const WireVersion &v)
{
    out.put8(error ? token::Error : token::Info);
    const std::size_t lenAt = out.size();
    out.put16(0);
    out.put32(static_cast<std::uint32_t>(m.number));
    out.put8(static_cast<std::uint8_t>(m.state));
    out.put8(static_cast<std::uint8_t>(m.severity));
    // The token length is a u16; keep the text well inside it.
    putCountedUtf16(out, m.text, 2, 30000);
    putBVarChar(out, kServerName);
    putBVarChar(out, m.procedure);
    if (v.tds72) {
        out.put32(static_cast<std::uint32_t>(m.line));
    } else {
        out.put16(static_cast<std::uint16_t>(m.line));
    }
    out.patch16(lenAt, static_cast<std::uint16_t>(out.size() - lenAt - 2));
}

void putDone(ByteBuffer &out, std::uint8_t tokenType, std::uint16_t status, std::uint16_t curCmd,
             std::uint64_t count, const WireVersion &v)
{
    out.put8(tokenType);
    out.put16(status);
    out.put16(curCmd);
    if (v.tds72) {
        out.put64(count);
    } else {
        out.put32(static_cast<std::uint32_t>(count));
    }
}

void putLoginAck(ByteBuffer &out, const WireVersion &v)
{
    static constexpr std::string_view kProgName = "Microsoft SQL Server";
    out.put8(token::LoginAck);
    out.put16(static_cast<std::uint16_t>(10 + 2 * kProgName.size()));
    out.put8(1); // SQL_TSQL
    // The version is the one number of LOGINACK sent big-endian.
    out.put8(static_cast<std::uint8_t>(v.raw >> 24));
    out.put8(static_cast<std::uint8_t>(v.raw >> 16));
    out.put8(static_cast<std::uint8_t>(v.raw >> 8));
    out.put8(static_cast<std::uint8_t>(v.raw));
    putBVarChar(out, kProgName);
    out.put8(16); // major
    out.put8(0);  // minor
    out.put8(0x03);
    out.put8(0xE8); // build 1000
}

void putReturnStatus(ByteBuffer &out, std::int32_t status)
{
    out.put8(token::ReturnStatus);
    out.put32(static_cast<std::uint32_t>(status));
}

} // namespace tds
