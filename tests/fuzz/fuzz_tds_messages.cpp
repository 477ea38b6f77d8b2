// Arbitrary bytes from a client through the test server's reading of them, under the
// address and undefined-behaviour sanitizers: packets off a socket (PacketChannel, fed
// through a socket pair), the PRELOGIN option table, LOGIN7 and RPC requests. Besides never
// crashing, hanging or reading outside the bytes:
// - the channel hands out no more payload than came in, never a message above its limit,
//   and an ATTENTION with no payload;
// - what PRELOGIN's ENCRYPTION option says is one of its bytes, or NOT_SUP when it has none;
// - every text read from LOGIN7 or an RPC request is valid UTF-8 (the engine and SQLite
//   take it as such), and a parse that fails says why;
// - a well-formed RPC request, as a client writes one, reads back with its calls and
//   parameters (checked on the generated inputs, which know what they hold).
//
// Built with -DPROBE_LIBFUZZER=ON under clang this is a libFuzzer target. Otherwise main()
// runs the fixed cases and a bounded loop of generated inputs: fuzz_tds_messages
// [iterations] [seed].

#include "fuzz_support.h"
#include "protocol/login_messages.h"
#include "protocol/packet_channel.h"
#include "protocol/rpc_request.h"
#include "protocol/tds_constants.h"

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace fuzz;

// Valid UTF-8 as the engine takes it: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool validUtf8(const std::string &s)
{
    std::size_t k = 0;
    while (k < s.size()) {
        const auto c = static_cast<unsigned char>(s[k]);
        std::size_t more = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++k;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            more = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (k + more >= s.size()) {
            return false;
        }
        for (std::size_t j = 1; j <= more; ++j) {
            const auto b = static_cast<unsigned char>(s[k + j]);
            if ((b & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (cp < smallest[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        k += more + 1;
    }
    return true;
}

void checkText(const std::string &text, const char *what)
{
    if (!validUtf8(text)) {
        finding(what, "not valid UTF-8: " +
                          hex(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
    }
}

// The two readings of an RPC request: with ALL_HEADERS-era batch separators (7.2 on) and
// before.
tds::WireVersion tds72()
{
    return {};
}

tds::WireVersion tds71()
{
    tds::WireVersion v;
    v.raw = tds::version::Tds71;
    v.tds72 = false;
    v.tds73 = false;
    v.nbcRow = false;
    return v;
}

void checkPreLogin(const std::uint8_t *data, std::size_t n)
{
    if (!tds::preLoginIsValid(data, n)) {
        return;
    }
    const std::uint8_t encryption = tds::preLoginEncryption(data, n);
    if (encryption == 2) {
        return;
    }
    bool found = false;
    for (std::size_t k = 0; k < n && !found; ++k) {
        found = data[k] == encryption;
    }
    if (!found) {
        finding("the ENCRYPTION byte is none of the message's");
    }
}

void checkLogin7(const std::uint8_t *data, std::size_t n)
{
    tds::Login7 login;
    if (!tds::parseLogin7(data, n, login)) {
        return;
    }
    checkText(login.hostName, "LOGIN7 host name");
    checkText(login.userName, "LOGIN7 user name");
    checkText(login.password, "LOGIN7 password");
    checkText(login.appName, "LOGIN7 application name");
    checkText(login.library, "LOGIN7 library name");
    checkText(login.database, "LOGIN7 database");
}

void checkRpc(const std::uint8_t *data, std::size_t n, const tds::WireVersion &v,
              std::vector<tds::RpcCall> &calls)
{
    std::string error;
    if (!tds::parseRpcRequest(data, n, v, calls, error)) {
        if (error.empty()) {
            finding("an RPC request was refused without a reason");
        }
        return;
    }
    for (const tds::RpcCall &call : calls) {
        checkText(call.name, "RPC procedure name");
        for (const tds::RpcParam &p : call.params) {
            checkText(p.name, "RPC parameter name");
            if (!p.isBinary) {
                checkText(p.value, "RPC parameter value");
            }
        }
    }
}

// The bytes as what a client sent on a socket, read message by message until the channel
// gives up or the bytes run out.
void checkChannel(const std::uint8_t *data, std::size_t n, std::size_t maxMessage)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        finding("no socket pair", std::to_string(errno));
    }
    // A socket pair holds a couple of hundred kilobytes; what is more is cut, not waited for.
    const std::size_t sent = std::min<std::size_t>(n, 64 * 1024);
    std::size_t written = 0;
    while (written < sent) {
        const ssize_t w = ::write(fds[1], data + written, sent - written);
        if (w <= 0) {
            finding("writing to the socket pair failed", std::to_string(errno));
        }
        written += std::size_t(w);
    }
    ::shutdown(fds[1], SHUT_WR);
    {
        tds::PacketChannel channel(fds[0], 1, 0);
        channel.setMaxMessage(maxMessage);
        std::vector<std::uint8_t> payload;
        std::uint8_t type = 0;
        std::size_t total = 0;
        int messages = 0;
        while (channel.readMessage(type, payload) == tds::PacketChannel::ReadStatus::Ok) {
            total += payload.size();
            if (payload.size() > maxMessage || total > sent) {
                finding("the channel gave out more than came in");
            }
            if (type == tds::packet::Attention && !payload.empty()) {
                finding("an ATTENTION with a payload");
            }
            // Every message takes at least one packet header off the stream.
            if (++messages > int(sent / tds::packet::HeaderSize)) {
                finding("the channel makes messages out of nothing");
            }
        }
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

void exercise(const std::uint8_t *data, std::size_t n)
{
    checkPreLogin(data, n);
    checkLogin7(data, n);
    std::vector<tds::RpcCall> calls;
    checkRpc(data, n, tds72(), calls);
    checkRpc(data, n, tds71(), calls);
    checkChannel(data, n, 1024 * 1024);
    checkChannel(data, n, 600);
}

#ifndef PROBE_LIBFUZZER

// Writers of the messages as a client would send them, for the generator to start from.
struct Writer
{
    Bytes b;
    void u8(unsigned v) { b.push_back(std::uint8_t(v)); }
    void u16(unsigned v)
    {
        u8(v & 0xFF);
        u8((v >> 8) & 0xFF);
    }
    void u32(std::uint32_t v)
    {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    void u64(std::uint64_t v)
    {
        u32(std::uint32_t(v));
        u32(std::uint32_t(v >> 32));
    }
    void ucs2(const std::u16string &s)
    {
        for (const char16_t c : s) {
            u16(c);
        }
    }
    void bytes(const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }
};

std::u16string randomText(std::mt19937 &random, std::size_t maxLen)
{
    static const std::u16string alphabet = u"ab_@# 1'é\u4e2d\xD83D\xDE00";
    std::u16string s;
    const std::size_t len = random() % (maxLen + 1);
    for (std::size_t k = 0; k < len; ++k) {
        s += random() % 16 == 0 ? char16_t(random()) : alphabet[random() % alphabet.size()];
    }
    return s;
}

Bytes randomBytes(std::mt19937 &random, std::size_t maxLen)
{
    Bytes out(random() % (maxLen + 1));
    for (std::uint8_t &b : out) {
        b = std::uint8_t(random());
    }
    return out;
}

Bytes preLogin(std::mt19937 &random)
{
    const unsigned options = random() % 6;
    Writer table;
    Bytes values;
    const std::size_t tableSize = 5 * options + 1;
    for (unsigned k = 0; k < options; ++k) {
        const Bytes value = randomBytes(random, 6);
        table.u8(random() % 3 == 0 ? random() % 256 : k);
        const std::size_t offset = tableSize + values.size();
        table.u8(unsigned(offset >> 8));
        table.u8(unsigned(offset & 0xFF));
        table.u8(0);
        table.u8(unsigned(value.size()));
        values.insert(values.end(), value.begin(), value.end());
    }
    table.u8(0xFF);
    table.bytes(values);
    return table.b;
}

Bytes login7(std::mt19937 &random)
{
    constexpr std::size_t fixedPart = 94;
    Writer w;
    std::u16string fields[9];
    for (std::u16string &f : fields) {
        f = randomText(random, 12);
    }
    w.u32(0); // length, patched below
    static constexpr std::uint32_t versions[] = {0x74000004, 0x730B0003, 0x72090002,
                                                 0x71000001, 0x07010000, 0x70000000};
    w.u32(versions[random() % 6]);
    w.u32(random() % 3 == 0 ? std::uint32_t(random()) : 4096);
    for (int k = 0; k < 24; ++k) {
        w.u8(random() % 256);
    }
    // Host, user, password, app, server, (extension), library, language, database: an
    // offset and a count each, from byte 36 on.
    std::size_t at = fixedPart;
    Bytes tail;
    const auto field = [&](const std::u16string &s, bool scramble) {
        w.u16(unsigned(at));
        w.u16(unsigned(s.size()));
        for (const char16_t c : s) {
            for (const std::uint8_t byte : {std::uint8_t(c & 0xFF), std::uint8_t(c >> 8)}) {
                const std::uint8_t swapped = std::uint8_t((byte << 4) | (byte >> 4));
                tail.push_back(scramble ? std::uint8_t(swapped ^ 0xA5) : byte);
            }
        }
        at += 2 * s.size();
    };
    field(fields[0], false);
    field(fields[1], false);
    field(fields[2], true);
    field(fields[3], false);
    field(fields[4], false);
    w.u16(0); // extension
    w.u16(0);
    field(fields[5], false);
    field(fields[6], false);
    field(fields[7], false);
    while (w.b.size() < fixedPart) {
        w.u8(0);
    }
    w.bytes(tail);
    const auto length = std::uint32_t(w.b.size());
    for (int k = 0; k < 4; ++k) {
        w.b[std::size_t(k)] = std::uint8_t(length >> (8 * k));
    }
    return w.b;
}

void typedValue(std::mt19937 &random, Writer &w)
{
    const std::uint8_t collation[5] = {0x09, 0x04, 0xD0, std::uint8_t(random() % 2 ? 0 : 4), 0x34};
    const auto putCollation = [&] {
        for (const std::uint8_t c : collation) {
            w.u8(c);
        }
    };
    switch (random() % 14) {
    case 0: // intn
    {
        static constexpr unsigned sizes[] = {1, 2, 4, 8};
        const unsigned size = sizes[random() % 4];
        w.u8(tds::ttype::IntN);
        w.u8(size);
        const unsigned sent = random() % 5 == 0 ? 0 : size; // 0: NULL
        w.u8(sent);
        for (unsigned k = 0; k < sent; ++k) {
            w.u8(random() % 256);
        }
        break;
    }
    case 1: // nvarchar, or nvarchar(max) as PLP
    {
        const std::u16string s = randomText(random, 20);
        w.u8(tds::ttype::NVarChar);
        const bool plp = random() % 3 == 0;
        w.u16(plp ? 0xFFFF : 8000);
        putCollation();
        if (plp) {
            w.u64(2 * s.size());
            if (!s.empty()) {
                w.u32(std::uint32_t(2 * s.size()));
                w.ucs2(s);
            }
            w.u32(0);
        } else {
            w.u16(unsigned(2 * s.size()));
            w.ucs2(s);
        }
        break;
    }
    case 2: // varchar
    {
        const Bytes s = randomBytes(random, 20);
        w.u8(tds::ttype::BigVarChar);
        w.u16(8000);
        putCollation();
        w.u16(unsigned(s.size()));
        w.bytes(s);
        break;
    }
    case 3: // varbinary
    {
        const Bytes s = randomBytes(random, 20);
        w.u8(tds::ttype::BigVarBin);
        w.u16(8000);
        w.u16(unsigned(s.size()));
        w.bytes(s);
        break;
    }
    case 4: // decimal
    {
        const unsigned precision = 1 + random() % 38;
        const unsigned size = 1 + (precision <= 9    ? 4
                                   : precision <= 19 ? 8
                                   : precision <= 28 ? 12
                                                     : 16);
        w.u8(tds::ttype::DecimalN);
        w.u8(size);
        w.u8(precision);
        w.u8(random() % (precision + 1));
        w.u8(size);
        for (unsigned k = 0; k < size; ++k) {
            w.u8(random() % 256);
        }
        break;
    }
    case 5: // float
    {
        const unsigned size = random() % 2 ? 4 : 8;
        w.u8(tds::ttype::FltN);
        w.u8(size);
        w.u8(size);
        for (unsigned k = 0; k < size; ++k) {
            w.u8(random() % 256);
        }
        break;
    }
    case 6: // money, datetime (fixed and nullable)
    {
        static constexpr std::uint8_t fixed[] = {tds::ttype::Money, tds::ttype::Money4,
                                                 tds::ttype::DateTime, tds::ttype::DateTim4};
        const std::uint8_t type = fixed[random() % 4];
        w.u8(type);
        const unsigned size = type == tds::ttype::Money || type == tds::ttype::DateTime ? 8 : 4;
        for (unsigned k = 0; k < size; ++k) {
            w.u8(random() % 256);
        }
        break;
    }
    case 7: {
        const std::uint8_t type = random() % 2 ? tds::ttype::MoneyN : tds::ttype::DateTimN;
        const unsigned size = random() % 2 ? 4 : 8;
        w.u8(type);
        w.u8(size);
        w.u8(size);
        for (unsigned k = 0; k < size; ++k) {
            w.u8(random() % 256);
        }
        break;
    }
    case 8: // date
        w.u8(tds::ttype::DateN);
        w.u8(3);
        for (int k = 0; k < 3; ++k) {
            w.u8(random() % 256);
        }
        break;
    case 9: // time, datetime2, datetimeoffset
    {
        static constexpr std::uint8_t types[] = {tds::ttype::TimeN, tds::ttype::DateTime2N,
                                                 tds::ttype::DateTimeOffsetN};
        const std::uint8_t type = types[random() % 3];
        const int scale = int(random() % 8);
        const unsigned size = tds::timeBytes(scale) + (type == tds::ttype::TimeN ? 0 : 3) +
                              (type == tds::ttype::DateTimeOffsetN ? 2 : 0);
        w.u8(type);
        w.u8(unsigned(scale));
        w.u8(size);
        for (unsigned k = 0; k < size; ++k) {
            w.u8(random() % 256);
        }
        break;
    }
    case 10: // uniqueidentifier
        w.u8(tds::ttype::Guid);
        w.u8(16);
        w.u8(16);
        for (int k = 0; k < 16; ++k) {
            w.u8(random() % 256);
        }
        break;
    case 11: // ntext, text
    {
        const std::u16string s = randomText(random, 10);
        const bool wide = random() % 2;
        w.u8(wide ? tds::ttype::NText : tds::ttype::Text);
        w.u32(0x7FFFFFFF);
        putCollation();
        if (wide) {
            w.u32(std::uint32_t(2 * s.size()));
            w.ucs2(s);
        } else {
            const Bytes narrow = randomBytes(random, 10);
            w.u32(std::uint32_t(narrow.size()));
            w.bytes(narrow);
        }
        break;
    }
    case 12: // xml
    {
        const std::u16string s = randomText(random, 10);
        w.u8(tds::ttype::Xml);
        w.u8(0);
        w.u64(2 * s.size());
        if (!s.empty()) {
            w.u32(std::uint32_t(2 * s.size()));
            w.ucs2(s);
        }
        w.u32(0);
        break;
    }
    default: // bit, fixed integers, null
    {
        static constexpr std::uint8_t types[] = {tds::ttype::Bit,  tds::ttype::Int1,
                                                 tds::ttype::Int2, tds::ttype::Int4,
                                                 tds::ttype::Int8, tds::ttype::Null};
        static constexpr unsigned sizes[] = {1, 1, 2, 4, 8, 0};
        const unsigned pick = random() % 6;
        w.u8(types[pick]);
        for (unsigned k = 0; k < sizes[pick]; ++k) {
            w.u8(random() % 256);
        }
        break;
    }
    }
}

struct WrittenCall
{
    std::size_t params = 0;
};

// An RPC request body (without ALL_HEADERS) as a TDS 7.2+ client writes it.
Bytes rpcRequest(std::mt19937 &random, std::vector<WrittenCall> &written)
{
    Writer w;
    const unsigned calls = 1 + random() % 3;
    for (unsigned c = 0; c < calls; ++c) {
        if (c > 0) {
            w.u8(random() % 2 ? 0xFF : 0xFE);
        }
        if (random() % 2) {
            w.u16(0xFFFF);
            w.u16(1 + random() % 15);
        } else {
            std::u16string name = u"sp_" + randomText(random, 8);
            w.u16(unsigned(name.size()));
            w.ucs2(name);
        }
        w.u16(random() % 4);
        WrittenCall call;
        call.params = random() % 5;
        for (std::size_t p = 0; p < call.params; ++p) {
            const std::u16string name = random() % 4 ? u"@" + randomText(random, 6) : u"";
            w.u8(unsigned(name.size()));
            w.ucs2(name);
            w.u8(random() % 4);
            typedValue(random, w);
        }
        written.push_back(call);
    }
    return w.b;
}

// A well-formed request reads back with as many calls and parameters as were written; a
// parameter whose value the server refuses (a time past midnight) fails it with a reason.
void checkWellFormedRpc(const Bytes &body, const std::vector<WrittenCall> &written)
{
    const Running running(body.data(), body.size());
    std::vector<tds::RpcCall> calls;
    std::string error;
    if (!tds::parseRpcRequest(body.data(), body.size(), tds72(), calls, error)) {
        if (error.find("past midnight") == std::string::npos) {
            finding("a well-formed RPC request was refused", error);
        }
        return;
    }
    if (calls.size() != written.size()) {
        finding("an RPC request read back with another number of calls");
    }
    for (std::size_t c = 0; c < calls.size(); ++c) {
        if (calls[c].params.size() != written[c].params) {
            finding("an RPC call read back with another number of parameters");
        }
    }
}

// Packets around a payload, as many as it takes, now and then with a wrong length, another
// type half-way, an IGNORE or an ATTENTION.
Bytes packets(std::mt19937 &random, const Bytes &payload, std::uint8_t type)
{
    Writer w;
    const std::size_t size = 16 + random() % 600;
    std::size_t at = 0;
    do {
        const std::size_t chunk = std::min(size, payload.size() - at);
        const bool last = at + chunk == payload.size();
        std::size_t length = chunk + tds::packet::HeaderSize;
        std::uint8_t t = type;
        std::uint8_t status = last ? tds::packet::StatusEom : 0;
        switch (random() % 24) {
        case 0:
            length = random() % 0x10000;
            break;
        case 1:
            t = std::uint8_t(random());
            break;
        case 2:
            status = std::uint8_t(random());
            break;
        case 3:
            t = tds::packet::Attention;
            break;
        default:
            break;
        }
        w.u8(t);
        w.u8(status);
        w.u8(unsigned(length >> 8) & 0xFF);
        w.u8(unsigned(length) & 0xFF);
        w.u16(0);
        w.u8(1);
        w.u8(0);
        w.b.insert(w.b.end(), payload.begin() + std::ptrdiff_t(at),
                   payload.begin() + std::ptrdiff_t(at + chunk));
        at += chunk;
    } while (at < payload.size());
    return w.b;
}

void mutate(std::mt19937 &random, Bytes &b)
{
    const unsigned changes = random() % 4;
    for (unsigned k = 0; k < changes && !b.empty(); ++k) {
        switch (random() % 3) {
        case 0:
            b[random() % b.size()] = std::uint8_t(random());
            break;
        case 1:
            b.resize(random() % (b.size() + 1));
            break;
        default:
            b.insert(b.begin() + std::ptrdiff_t(random() % b.size()), std::uint8_t(random()));
            break;
        }
    }
}

Bytes generate(std::mt19937 &random)
{
    Bytes message;
    std::uint8_t type = 0;
    switch (random() % 4) {
    case 0:
        message = preLogin(random);
        type = tds::packet::PreLogin;
        break;
    case 1:
        message = login7(random);
        type = tds::packet::Login7;
        break;
    case 2: {
        std::vector<WrittenCall> written;
        message = rpcRequest(random, written);
        checkWellFormedRpc(message, written);
        type = tds::packet::Rpc;
        break;
    }
    default:
        message = randomBytes(random, 200);
        type = std::uint8_t(random());
        break;
    }
    mutate(random, message);
    // The message as it is (what the parsers see after the channel) or in packets.
    if (random() % 2 == 0) {
        return message;
    }
    Bytes stream = packets(random, message, type);
    if (random() % 4 == 0) {
        const Bytes second = packets(random, randomBytes(random, 40), tds::packet::SqlBatch);
        stream.insert(stream.end(), second.begin(), second.end());
    }
    return stream;
}

#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool quietPipes = [] {
        // A write to a closed socket must fail, not end the process.
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)quietPipes;
    const Running running(data, size);
    exercise(data, size);
    return 0;
}

#ifndef PROBE_LIBFUZZER
int main(int argc, char *argv[])
{
    // Inputs that once found a fault, in hex (see the finding's output).
    const std::vector<const char *> fixedCases = {
        // An RPC varchar in a UTF-8 collation whose bytes are no UTF-8 reached the engine
        // as they were.
        "0400730070005f00780000000000a7401f0904d004340100ff",
    };
    return runLoop(argc, argv, fixedCases, generate, 20000);
}
#endif
