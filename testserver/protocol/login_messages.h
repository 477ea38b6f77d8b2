#pragma once
// The two messages of the login handshake: PRELOGIN and LOGIN7.

#include "protocol/byte_buffer.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tds {

/// Checks the option table of a client PRELOGIN; false when an entry points outside it.
bool preLoginIsValid(const std::uint8_t *data, std::size_t n);

/// The ENCRYPTION byte of a client PRELOGIN (validated by preLoginIsValid); 2
/// (ENCRYPT_NOT_SUP) when the option is missing.
std::uint8_t preLoginEncryption(const std::uint8_t *data, std::size_t n);

/// The PRELOGIN reply with the given ENCRYPTION byte, and no MARS.
void putPreLoginReply(ByteBuffer &out, std::uint8_t encryption);

struct Login7
{
    Login7() = default;
    Login7(const Login7 &) = delete;
    Login7 &operator=(const Login7 &) = delete;
    ~Login7();

    std::uint32_t tdsVersion = 0;
    std::uint32_t packetSize = 0;
    std::uint8_t optionFlags1 = 0;
    std::uint8_t optionFlags2 = 0;
    std::uint8_t typeFlags = 0;
    std::uint8_t optionFlags3 = 0;
    std::string library;
    std::string hostName;
    std::string userName;
    std::string password; // wiped by the destructor
    std::string appName;
    std::string database;
};

/// Parses a LOGIN7 payload, following its offsets. False when it is too short or an
/// offset/length pair points outside it.
bool parseLogin7(const std::uint8_t *data, std::size_t n, Login7 &out);

/// Overwrites a string's bytes before it is freed.
void wipe(std::string &s);

} // namespace tds
