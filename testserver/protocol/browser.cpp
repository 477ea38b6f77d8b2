/*
 * Answers SQL Server Browser UDP requests for a single named instance on the loopback address.
 * start binds the socket and starts a thread running serve. serve receives each datagram and sends
 * back whatever answer builds; an empty result means no reply. answer reads only its arguments and
 * the fixed fields, so it can be exercised without a socket. The destructor sets stop_, which
 * serve checks at least every kStopPollMs, joins the thread and only then closes the socket, so
 * the thread never uses a closed descriptor.
 */
#include "protocol/browser.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tds {

namespace {

// [MC-SQLR] 2.2: the requests' first byte, and the response's.
constexpr std::uint8_t kClntBcastEx = 0x02;
constexpr std::uint8_t kClntUcastEx = 0x03;
constexpr std::uint8_t kClntUcastInst = 0x04;
// The first byte of every reply that answer builds.
constexpr std::uint8_t kSvrResp = 0x05;
/// An instance name in CLNT_UCAST_INST is at most 32 bytes before its NUL.
constexpr std::size_t kMaxInstanceName = 32;
/// How often the answering thread looks whether it must stop.
constexpr int kStopPollMs = 200;

// Case-insensitive for ASCII letters only: "SQLExpress" matches "sqlexpress", while bytes outside
// A–Z, including those at 0x80 and above, must be equal exactly.
bool sameName(const std::string &a, const std::string &b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        const auto x = static_cast<unsigned char>(a[k]);
        const auto y = static_cast<unsigned char>(b[k]);
        if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) {
            return false;
        }
    }
    return true;
}

} // namespace

Browser::Browser(std::string serverName, std::string instance, std::uint16_t tcpPort)
    : serverName_(std::move(serverName)), instance_(std::move(instance)), tcpPort_(tcpPort)
{
}

// The thread may take up to kStopPollMs to see stop_ and leave its loop before join returns.
Browser::~Browser()
{
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// The thread starts only after every step that can throw. If bind or getsockname fails, fd_ stays
// open until the destructor closes it.
std::uint16_t Browser::start(int port)
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw std::runtime_error(std::string("browser socket: ") + std::strerror(errno));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("cannot bind UDP 127.0.0.1:" + std::to_string(port) + ": " +
                                 std::strerror(errno));
    }
    socklen_t len = sizeof addr;
    // Reads back the bound address, so port 0 returns the port the kernel chose.
    if (::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        throw std::runtime_error(std::string("browser getsockname: ") + std::strerror(errno));
    }
    thread_ = std::thread([this] { serve(); });
    return ntohs(addr.sin_port);
}

// The first byte selects the request type. CLNT_BCAST_EX and CLNT_UCAST_EX get the reply whatever
// follows them.
std::string Browser::answer(const std::uint8_t *request, std::size_t n) const
{
    if (n == 0) {
        return {};
    }
    if (request[0] == kClntUcastInst) {
        // The name runs to its NUL (or the datagram's end); another instance's name gets
        // no answer, as from a Browser that does not know it.
        std::size_t end = 1;
        // For the bytes 04 'M' 'S' 00, end stops at 3 and the name is "MS"; with no NUL, the name
        // runs to the datagram's end.
        while (end < n && request[end] != 0) {
            ++end;
        }
        const std::string name(reinterpret_cast<const char *>(request) + 1, end - 1);
        if (name.size() > kMaxInstanceName || !sameName(name, instance_)) {
            return {};
        }
    } else if (request[0] != kClntBcastEx && request[0] != kClntUcastEx) {
        return {};
    }
    const std::string data = "ServerName;" + serverName_ + ";InstanceName;" + instance_ +
                             ";IsClustered;No;Version;16.0.1000.6;tcp;" + std::to_string(tcpPort_) +
                             ";;";
    std::string reply;
    reply.push_back(static_cast<char>(kSvrResp));
    // The data length follows as a little-endian u16: 300 bytes of data give the bytes 0x2C, 0x01.
    reply.push_back(static_cast<char>(data.size() & 0xFF));
    reply.push_back(static_cast<char>(data.size() >> 8));
    reply += data;
    return reply;
}

void Browser::serve()
{
    std::uint8_t buf[2048];
    while (!stop_) {
        pollfd p{};
        p.fd = fd_;
        p.events = POLLIN;
        // Timeouts, poll errors such as EINTR, and events without POLLIN all just go back to the
        // stop_ check.
        if (::poll(&p, 1, kStopPollMs) <= 0 || (p.revents & POLLIN) == 0) {
            continue;
        }
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        // A datagram longer than buf is truncated to 2048 bytes. A zero-length one returns 0 and
        // is skipped, as are receive errors.
        const ssize_t got =
            ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (got <= 0) {
            continue;
        }
        const std::string reply = answer(buf, static_cast<std::size_t>(got));
        // The reply goes to the sender's own address; a failed sendto is not retried.
        if (!reply.empty()) {
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from),
                     fromLen);
        }
    }
}

} // namespace tds
