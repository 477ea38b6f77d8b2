/*
 * Decodes and answers the two handshake messages. preLoginIsValid checks a PRELOGIN before
 * preLoginEncryption reads its ENCRYPTION byte, and putPreLoginReply writes the matching reply.
 * parseLogin7 fills a Login7 by following the offset/length pairs in its fixed part, using
 * readField and the little-endian readers. The password goes through a scratch buffer that is
 * zeroed before it is freed, and wipe and Login7's destructor zero the decoded password before the
 * string goes away.
 */
#include "protocol/login_messages.h"

#include "protocol/text_codec.h"

#include <vector>

namespace tds {

namespace {

std::uint16_t le16(const std::uint8_t *p)
{
    // Little-endian: the bytes 0x34 0x12 give 0x1234.
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const std::uint8_t *p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

/// Reads the (offset, count) pair at `at` and decodes the UTF-16LE string it names.
bool readField(const std::uint8_t *data, std::size_t n, std::size_t at, std::string &out)
{
    // Each field is a 16-bit offset from the payload start and a 16-bit count of UTF-16 units, so
    // it spans 2 * chars bytes; offset 94 with 5 chars needs bytes 94..103 to lie within n. An
    // empty field leaves out untouched, and a non-empty one is appended to whatever out already
    // holds.
    const std::size_t offset = le16(data + at);
    const std::size_t chars = le16(data + at + 2);
    if (chars == 0) {
        return true;
    }
    if (offset + 2 * chars > n) {
        return false;
    }
    appendUtf16LeAsUtf8(data + offset, chars, out);
    return true;
}

} // namespace

Login7::~Login7()
{
    wipe(password);
}

void wipe(std::string &s)
{
    // Zeroing through a volatile pointer keeps the stores from being dropped as dead writes;
    // clear() then empties the string.
    volatile char *p = s.data();
    for (std::size_t k = 0; k < s.size(); ++k) {
        p[k] = 0;
    }
    s.clear();
}

bool preLoginIsValid(const std::uint8_t *data, std::size_t n)
{
    // Entries are 5 bytes: type, big-endian offset, big-endian length, unlike LOGIN7's
    // little-endian fields. The walk succeeds only on reaching the 0xFF terminator, so a table
    // that runs to n without one is rejected.
    std::size_t pos = 0;
    while (pos < n) {
        if (data[pos] == 0xFF) {
            return true;
        }
        if (pos + 5 > n) {
            return false;
        }
        const std::size_t offset = static_cast<std::size_t>((data[pos + 1] << 8) | data[pos + 2]);
        const std::size_t len = static_cast<std::size_t>((data[pos + 3] << 8) | data[pos + 4]);
        if (offset + len > n) {
            return false;
        }
        pos += 5;
    }
    return false;
}

std::uint8_t preLoginEncryption(const std::uint8_t *data, std::size_t n)
{
    // Takes the first data byte of the first type-1 entry that has data; for example, the entry 01
    // 00 1B 00 01 yields data[27].
    for (std::size_t pos = 0; pos + 5 <= n && data[pos] != 0xFF; pos += 5) {
        const std::size_t offset = static_cast<std::size_t>((data[pos + 1] << 8) | data[pos + 2]);
        const std::size_t len = static_cast<std::size_t>((data[pos + 3] << 8) | data[pos + 4]);
        if (data[pos] == 1 && len >= 1 && offset + len <= n) {
            return data[offset];
        }
    }
    return 2;
}

void putPreLoginReply(ByteBuffer &out, std::uint8_t encryption)
{
    // Option table: VERSION (6 bytes), ENCRYPTION, INSTOPT, MARS, then the terminator.
    struct Option
    {
        std::uint8_t type;
        std::uint8_t len;
    };
    static constexpr Option kOptions[] = {{0, 6}, {1, 1}, {2, 1}, {4, 1}};
    // Four 5-byte entries plus the terminator make 21 bytes, so VERSION data starts at 21,
    // ENCRYPTION at 27, INSTOPT at 28 and MARS at 29, for 30 bytes in all.
    constexpr std::size_t kTableSize = 4 * 5 + 1;
    std::size_t offset = kTableSize;
    for (const Option &o : kOptions) {
        out.put8(o.type);
        out.put8(static_cast<std::uint8_t>(offset >> 8));
        out.put8(static_cast<std::uint8_t>(offset));
        // The length is written big-endian, as a zero high byte followed by o.len.
        out.put8(0);
        out.put8(o.len);
        offset += o.len;
    }
    out.put8(0xFF);
    static constexpr std::uint8_t kVersion[6] = {16, 0, 0x03, 0xE8, 0, 0};
    out.putBytes(kVersion, sizeof kVersion);
    out.put8(encryption);
    out.put8(0x00); // instance name accepted
    out.put8(0x00); // MARS off
}

bool parseLogin7(const std::uint8_t *data, std::size_t n, Login7 &out)
{
    // The offsets and counts we use end at byte 72 of the fixed part in every 7.x layout.
    constexpr std::size_t kFixedPart = 72;
    if (n < kFixedPart) {
        return false;
    }
    const std::size_t declared = le32(data);
    // The declared length at bytes 0-3 can only narrow n: with n 200, a value of 150 bounds every
    // field to 150 bytes, while 40 or 300 is ignored.
    if (declared >= kFixedPart && declared < n) {
        n = declared;
    }
    out.tdsVersion = le32(data + 4);
    out.packetSize = le32(data + 8);
    out.optionFlags1 = data[24];
    out.optionFlags2 = data[25];
    out.typeFlags = data[26];
    out.optionFlags3 = data[27];
    // The pairs at 36, 40, 52, 60 and 68 are host, user, application, library and database; the
    // password pair at 44 is decoded separately below.
    if (!readField(data, n, 36, out.hostName) || !readField(data, n, 40, out.userName) ||
        !readField(data, n, 52, out.appName) || !readField(data, n, 60, out.library) ||
        !readField(data, n, 68, out.database)) {
        return false;
    }
    const std::size_t pwOffset = le16(data + 44);
    const std::size_t pwChars = le16(data + 46);
    if (pwOffset + 2 * pwChars > n) {
        return false;
    }
    // The client swaps each byte's nibbles and XORs it with 0xA5; undo that.
    std::vector<std::uint8_t> plain(2 * pwChars);
    for (std::size_t k = 0; k < plain.size(); ++k) {
        // For example, 0xB3 ^ 0xA5 is 0x16, and swapping its nibbles gives 0x61.
        const std::uint8_t b = data[pwOffset + k] ^ 0xA5;
        plain[k] = static_cast<std::uint8_t>((b << 4) | (b >> 4));
    }
    // Reserved up front so no reallocation leaves a copy of the password behind.
    out.password.reserve(4 * pwChars);
    appendUtf16LeAsUtf8(plain.data(), pwChars, out.password);
    // Zeroes the decoded plaintext before the vector frees it; volatile keeps the stores.
    volatile std::uint8_t *p = plain.data();
    for (std::size_t k = 0; k < plain.size(); ++k) {
        p[k] = 0;
    }
    return true;
}

} // namespace tds
