#pragma once
// One client socket as a stream of TDS messages: reassembles incoming packets up to the end
// of a message, and cuts the reply being built into packets of the negotiated size.

#include "protocol/byte_buffer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct iovec;

namespace tds {

class TlsSession;

class PacketChannel
{
public:
    /// fd stays owned by the caller; delayMs > 0 sleeps before every packet sent.
    PacketChannel(int fd, std::uint16_t spid, int delayMs);
    PacketChannel(const PacketChannel &) = delete;
    PacketChannel &operator=(const PacketChannel &) = delete;

    enum class ReadStatus { Ok, Closed, Malformed };

    /// Reads one whole client message. An ATTENTION is returned as a message of its own,
    /// even when it interrupts a half-sent message (which is then dropped).
    ReadStatus readMessage(std::uint8_t &type, std::vector<std::uint8_t> &payload);
    /// The status byte of the first packet of the last message read (RESETCONNECTION).
    std::uint8_t messageStatus() const { return messageStatus_; }

    /// The reply being built: token bytes without packet headers.
    ByteBuffer &out() { return out_; }

    /// From now on the socket carries TLS records of this session (null: clear again).
    /// Not owned.
    void setTls(TlsSession *tls)
    {
        tls_ = tls;
        clearAfterPacket_ = false;
    }
    /// TLS ends after the next packet read: the login-only encryption of ENCRYPT_OFF covers
    /// the first packet of the LOGIN7, as the clients send it.
    void clearAfterNextPacket() { clearAfterPacket_ = true; }
    /// The packet type of what is sent: replies (0x04), or PRELOGIN (0x12) while a TLS
    /// handshake is carried.
    void setOutgoingType(std::uint8_t type) { outgoingType_ = type; }

    /// The largest message taken before the channel gives up on the client: small until
    /// the login succeeded, so that an unknown peer cannot make the server buffer much.
    void setMaxMessage(std::size_t bytes) { maxMessage_ = bytes; }
    /// A read that waits longer than this ends the channel; 0: wait for ever.
    void setReadTimeout(int seconds);

    void setPacketSize(std::size_t size);
    std::size_t packetSize() const { return packetSize_; }
    /// Whether every packet is sent with an artificial delay (a fault switch).
    bool delayed() const { return delayMs_ > 0; }

    /// Sends the complete packets of out() but always keeps at least one byte back, so
    /// that the message can still be ended with an EOM packet carrying data.
    bool sendFullPackets();
    /// Sends all of out() and marks its last packet as the end of the message.
    bool endMessage();
    /// Sends all of out() without ending the message (used before closing on purpose).
    bool sendAllUnended();

    /// Whether the client has sent an ATTENTION since the request began. Never blocks when
    /// nothing is waiting; consumes the ATTENTION. Any other data there is a protocol
    /// violation and kills the channel.
    bool attentionArrived();

    bool alive() const { return alive_; }
    /// Shuts the socket down (both ways); the owner still closes the descriptor.
    void shutdown();

private:
    bool fill(std::size_t need);
    bool sendPackets(const std::uint8_t *data, std::size_t n, bool endOfMessage);
    bool sendIov(::iovec *iov, int count);
    bool sendRaw(::iovec *iov, int count);
    /// recv() through TLS when it is on.
    long receive(std::uint8_t *buf, std::size_t n);
    /// Exactly n raw bytes; false when the socket closed or failed.
    bool receiveRaw(std::uint8_t *buf, std::size_t n);

    int fd_;
    std::uint16_t spid_;
    int delayMs_;
    std::size_t packetSize_;
    std::uint8_t packetId_ = 1;
    std::uint8_t messageStatus_ = 0;
    std::uint8_t outgoingType_ = 0x04;
    TlsSession *tls_ = nullptr;
    bool clearAfterPacket_ = false;
    std::vector<std::uint8_t> plain_;
    std::vector<std::uint8_t> cipher_;
    bool alive_ = true;
    std::size_t maxMessage_ = 1024 * 1024;
    ByteBuffer out_;
    std::vector<std::uint8_t> in_;
    std::size_t inPos_ = 0;
    std::size_t inEnd_ = 0;
};

} // namespace tds
