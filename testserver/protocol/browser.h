#pragma once
// The SQL Server Browser's part for one named instance: it answers the UDP requests with
// which a client finds the TCP port of HOST\INSTANCE ([MC-SQLR]), on 127.0.0.1 only.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace tds {

class Browser
{
public:
    /// serverName: the host name announced; tcpPort: where the instance listens.
    Browser(std::string serverName, std::string instance, std::uint16_t tcpPort);
    ~Browser();
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    /// Binds UDP 127.0.0.1:port (0: any free port) and starts answering. Returns the port.
    /// Throws std::runtime_error when the socket cannot be set up.
    std::uint16_t start(int port);

    /// The reply to one request datagram: SVR_RESP for CLNT_BCAST_EX, CLNT_UCAST_EX and a
    /// CLNT_UCAST_INST that names this instance; empty when the Browser stays silent (an
    /// unknown instance, a request it does not serve).
    std::string answer(const std::uint8_t *request, std::size_t n) const;

private:
    void serve();

    std::string serverName_;
    std::string instance_;
    std::uint16_t tcpPort_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace tds
