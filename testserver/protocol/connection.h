#pragma once
// One client connection: the login handshake, then requests until the client leaves.

#include "engine.h"
#include "protocol/login_store.h"
#include "protocol/server_options.h"

#include <cstdint>

namespace tds {

class Connection
{
public:
    Connection(int fd, std::uint16_t spid, Engine &engine, const LoginStore &logins,
               const ServerOptions &options);
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    /// Serves the client until it disconnects or breaks the protocol. Never throws.
    void run();

private:
    int fd_;
    std::uint16_t spid_;
    Engine &engine_;
    const LoginStore &logins_;
    const ServerOptions &options_;
};

} // namespace tds
