#include "protocol/server.h"

#include "protocol/connection.h"
#include "protocol/tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tds {

namespace {

/// How long a stop waits for connection threads still inside the engine.
constexpr auto kStopGrace = std::chrono::seconds(10);

[[noreturn]] void failSocket(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

Server::Server(Engine &engine, const LoginStore &logins, const ServerOptions &options)
    : engine_(engine), logins_(logins), options_(options)
{
}

Server::~Server()
{
    if (listenFd_ >= 0) {
        ::close(listenFd_);
    }
}

std::uint16_t Server::listen()
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        failSocket("socket");
    }
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(options_.port));
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        failSocket("cannot bind 127.0.0.1:" + std::to_string(options_.port));
    }
    if (::listen(listenFd_, 64) != 0) {
        failSocket("listen");
    }
    socklen_t len = sizeof addr;
    if (::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        failSocket("getsockname");
    }
    return ntohs(addr.sin_port);
}

bool Server::serve(int stopFd)
{
    pollfd fds[2]{};
    fds[0].fd = listenFd_;
    fds[0].events = POLLIN;
    fds[1].fd = stopFd;
    fds[1].events = POLLIN;
    for (;;) {
        const int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("tds-test-server: poll");
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            break;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: let running connections finish some work first.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        bool full = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            full = static_cast<int>(open_.size()) >= options_.maxConnections;
        }
        if (full) {
            // More connections than the server serves at once: closed unanswered.
            ::close(fd);
            continue;
        }
        startConnection(fd);
    }

    ::close(listenFd_);
    listenFd_ = -1;
    std::unique_lock<std::mutex> lock(mutex_);
    for (const int fd : open_) {
        ::shutdown(fd, SHUT_RDWR);
    }
    return allGone_.wait_for(lock, kStopGrace, [this] { return open_.empty(); });
}

void Server::startConnection(int fd)
{
    const int one = 1;
    // Replies end in small packets; Nagle would hold them back behind delayed ACKs.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::uint16_t spid = nextSpid_;
    nextSpid_ = nextSpid_ >= 32000 ? 51 : static_cast<std::uint16_t>(nextSpid_ + 1);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_.insert(fd);
    }
    try {
        std::thread([this, fd, spid] {
            Connection connection(fd, spid, engine_, logins_, options_);
            connection.run();
            TlsSession::releaseThreadState();
            connectionEnded(fd);
        }).detach();
    } catch (const std::system_error &e) {
        std::fprintf(stderr, "tds-test-server: cannot start a connection thread: %s\n", e.what());
        connectionEnded(fd);
    }
}

void Server::connectionEnded(int fd)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Closed under the lock, so a stop never shuts down a descriptor number that has
    // already been reused.
    ::close(fd);
    open_.erase(fd);
    if (open_.empty()) {
        allGone_.notify_all();
    }
}

} // namespace tds
