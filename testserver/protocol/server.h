#pragma once
// The listener: accepts clients on 127.0.0.1 and serves each on a thread of its own.

#include "engine.h"
#include "protocol/login_store.h"
#include "protocol/server_options.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace tds {

class Server
{
public:
    Server(Engine &engine, const LoginStore &logins, const ServerOptions &options);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    /// Binds 127.0.0.1:options.port (0: any free port) and listens. Returns the port.
    /// Throws std::runtime_error when the socket cannot be set up.
    std::uint16_t listen();

    /// Accepts clients until stopFd becomes readable (a signalfd for SIGTERM and SIGINT),
    /// then closes the listener, cuts the open connections and waits for their threads.
    /// Returns false when some thread did not end in time.
    bool serve(int stopFd);

private:
    void startConnection(int fd);
    void connectionEnded(int fd);

    Engine &engine_;
    const LoginStore &logins_;
    const ServerOptions &options_;
    int listenFd_ = -1;
    std::uint16_t nextSpid_ = 51;

    std::mutex mutex_;
    std::condition_variable allGone_;
    std::set<int> open_; // sockets of running connections, closed by their own thread
};

} // namespace tds
