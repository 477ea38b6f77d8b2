/*
 * Turns one client socket into whole TDS messages and back. On the read side, readMessage() pulls
 * bytes into in_ through fill(), which reads via receive() and decrypts there when a TLS session
 * is set, and joins packets until one carries the end-of-message bit. On the write side,
 * sendPackets() cuts out() into packets, gathers their headers and bodies into iovecs and writes
 * them through sendIov(), which encrypts them first when TLS is on. alive_ is shared by both
 * sides: any failed read or write clears it, and sendPackets() then refuses to send.
 * attentionArrived() looks for an ATTENTION between reply packets without blocking when nothing
 * waits.
 */
#include "protocol/packet_channel.h"

#include "protocol/tds_constants.h"
#include "protocol/tls.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <thread>

namespace tds {

namespace {

/// Packets handed to the kernel in one sendmsg() when no delay is asked for.
constexpr int kPacketsPerSend = 32;

// The length is header bytes 2 and 3, big-endian, and counts the header itself; for example 0x01
// 0x00 gives 256.
std::size_t readLength(const std::uint8_t *h)
{
    return static_cast<std::size_t>((h[2] << 8) | h[3]);
}

} // namespace

// The 131072-byte input buffer holds any packet at once, since a two-byte header length is at most
// 65535.
PacketChannel::PacketChannel(int fd, std::uint16_t spid, int delayMs)
    : fd_(fd), spid_(spid), delayMs_(delayMs), packetSize_(packet::DefaultSize), in_(65536 * 2)
{
}

void PacketChannel::setPacketSize(std::size_t size)
{
    // The size is held to 512..32767, so the packet body stays positive and the length fits the
    // two header bytes; for example 100 becomes 512 and 4096 stays 4096.
    packetSize_ = std::clamp<std::size_t>(size, 512, 32767);
}

// Makes at least need unread bytes available at in_[inPos_]. Bytes already buffered count, and
// only the shortfall is read. It returns false and clears alive_ on end of stream, on a timeout or
// on an error.
bool PacketChannel::fill(std::size_t need)
{
    if (inEnd_ - inPos_ >= need) {
        return true;
    }
    // Only when need bytes would run past the end are the unread bytes moved to the front, so the
    // buffer is compacted rarely.
    if (inPos_ + need > in_.size()) {
        std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
        inEnd_ -= inPos_;
        inPos_ = 0;
        if (need > in_.size()) {
            in_.resize(need);
        }
    }
    while (inEnd_ - inPos_ < need) {
        // Reads as much as there is room for, so bytes of later packets that arrive together stay
        // buffered for the next call.
        const long got = receive(in_.data() + inEnd_, in_.size() - inEnd_);
        if (got > 0) {
            inEnd_ += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            alive_ = false;
            return false;
        }
    }
    return true;
}

void PacketChannel::setReadTimeout(int seconds)
{
    // With seconds 0 the timeval is zero, which SO_RCVTIMEO takes as no limit.
    timeval limit{};
    limit.tv_sec = seconds;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

PacketChannel::ReadStatus PacketChannel::readMessage(std::uint8_t &type,
                                                     std::vector<std::uint8_t> &payload)
{
    payload.clear();
    bool started = false;
    std::uint8_t messageType = 0;
    for (;;) {
        if (!fill(packet::HeaderSize)) {
            return ReadStatus::Closed;
        }
        const std::size_t len = readLength(in_.data() + inPos_);
        // A length below the header size would never move inPos_ forward, so it is refused.
        if (len < packet::HeaderSize) {
            return ReadStatus::Malformed;
        }
        if (!fill(len)) {
            return ReadStatus::Closed;
        }
        const std::uint8_t *h = in_.data() + inPos_;
        const std::uint8_t packetType = h[0];
        const std::uint8_t status = h[1];
        // An ATTENTION is consumed and returned at once; any part of a message gathered before it
        // is discarded.
        if (packetType == packet::Attention) {
            inPos_ += len;
            payload.clear();
            type = packet::Attention;
            return ReadStatus::Ok;
        }
        // Every packet of one message must carry the message's first type.
        if (started && packetType != messageType) {
            return ReadStatus::Malformed;
        }
        if (!started) {
            messageStatus_ = status;
        }
        messageType = packetType;
        started = true;
        // The count includes this packet's header, so the limit is reached slightly before
        // maxMessage_ bytes of payload.
        if (payload.size() + len > maxMessage_) {
            return ReadStatus::Malformed;
        }
        payload.insert(payload.end(), h + packet::HeaderSize, h + len);
        inPos_ += len;
        if (clearAfterPacket_) {
            // Whatever is already decrypted in the buffer stays; the socket is clear now.
            tls_ = nullptr;
            clearAfterPacket_ = false;
        }
        if ((status & packet::StatusEom) != 0) {
            if ((status & packet::StatusIgnore) != 0) {
                // The client gave up on this message half-way; forget it.
                payload.clear();
                started = false;
                continue;
            }
            type = messageType;
            return ReadStatus::Ok;
        }
    }
}

// Without TLS this is one recv(). With TLS it returns plaintext the session already holds;
// otherwise it reads exactly one more record from the socket, feeds it and tries again. A session
// read error becomes -1 with errno ECONNRESET.
long PacketChannel::receive(std::uint8_t *buf, std::size_t n)
{
    if (tls_ == nullptr) {
        return ::recv(fd_, buf, n, 0);
    }
    for (;;) {
        const long got = tls_->read(buf, n);
        if (got > 0) {
            return got;
        }
        if (got < 0) {
            errno = ECONNRESET;
            return -1;
        }
        // One TLS record at a time, never more: after the first packet of a login-only
        // encrypted LOGIN7 the bytes behind it on the socket are clear TDS.
        std::uint8_t record[5 + 18 * 1024];
        if (!receiveRaw(record, 5)) {
            return -1;
        }
        // A record starts with its content type (20-23) and protocol version 3.x; anything
        // else (a clear TDS packet where TLS is due) ends the connection at once.
        const bool isRecord = record[0] >= 20 && record[0] <= 23 && record[1] == 3;
        // Record header bytes 3 and 4 give the body length, big-endian; bodies over 18 KiB are
        // refused.
        const std::size_t len = static_cast<std::size_t>((record[3] << 8) | record[4]);
        if (!isRecord || len > sizeof record - 5 || !receiveRaw(record + 5, len) ||
            !tls_->feed(record, 5 + len)) {
            errno = ECONNRESET;
            return -1;
        }
    }
}

// Loops until all n bytes have arrived. A close (recv returns 0) sets errno ECONNRESET, so the
// caller sees the same error as a reset.
bool PacketChannel::receiveRaw(std::uint8_t *buf, std::size_t n)
{
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd_, buf + got, n - got, 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            if (r == 0) {
                errno = ECONNRESET;
            }
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// plain_ and cipher_ are members reused on each call, so that encrypted sends do not allocate
// buffers afresh every time.
bool PacketChannel::sendIov(::iovec *iov, int count)
{
    if (tls_ == nullptr) {
        return sendRaw(iov, count);
    }
    // One write of all the packets, so that they share TLS records.
    plain_.clear();
    for (int k = 0; k < count; ++k) {
        const auto *p = static_cast<const std::uint8_t *>(iov[k].iov_base);
        plain_.insert(plain_.end(), p, p + iov[k].iov_len);
    }
    cipher_.clear();
    if (!tls_->write(plain_.data(), plain_.size(), cipher_)) {
        alive_ = false;
        return false;
    }
    iovec one{cipher_.data(), cipher_.size()};
    return sendRaw(&one, 1);
}

// sendmsg() may send only part. The loop skips the iovecs that went out whole and advances the
// first partly sent one: entries of 8 and 100 bytes with 20 sent leave the second at offset 12
// with 88 bytes to go. It writes into the caller's array. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE.
bool PacketChannel::sendRaw(::iovec *iov, int count)
{
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            alive_ = false;
            return false;
        }
        auto left = static_cast<std::size_t>(sent);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

// Each packet body holds at most packetSize_ minus the header size. Bodies point into data and are
// not copied, so data must stay unchanged until this returns.
bool PacketChannel::sendPackets(const std::uint8_t *data, std::size_t n, bool endOfMessage)
{
    if (!alive_) {
        return false;
    }
    const std::size_t body = packetSize_ - packet::HeaderSize;
    const int perSend = delayMs_ > 0 ? 1 : kPacketsPerSend;
    std::uint8_t headers[kPacketsPerSend][packet::HeaderSize];
    iovec iov[2 * kPacketsPerSend];
    std::size_t off = 0;
    bool first = true;
    // An empty message that is to be ended still goes out as one header-only EOM packet; an empty
    // unended send writes nothing.
    while (off < n || (first && n == 0 && endOfMessage)) {
        int k = 0;
        // Up to perSend packets go into one write: 32 normally, and 1 when a delay is set, so that
        // each packet follows its own sleep.
        while (k < perSend && (off < n || (first && n == 0))) {
            first = false;
            const std::size_t chunk = std::min(body, n - off);
            // Only the packet holding the final byte can carry EOM, and only when endOfMessage is
            // set.
            const bool last = off + chunk == n;
            const std::size_t len = chunk + packet::HeaderSize;
            std::uint8_t *h = headers[k];
            h[0] = outgoingType_;
            h[1] = (last && endOfMessage) ? packet::StatusEom : 0;
            h[2] = static_cast<std::uint8_t>(len >> 8);
            h[3] = static_cast<std::uint8_t>(len);
            h[4] = static_cast<std::uint8_t>(spid_ >> 8);
            h[5] = static_cast<std::uint8_t>(spid_);
            // packetId_ is one byte and wraps from 255 to 0.
            h[6] = packetId_++;
            h[7] = 0;
            iov[2 * k].iov_base = h;
            iov[2 * k].iov_len = packet::HeaderSize;
            iov[2 * k + 1].iov_base = const_cast<std::uint8_t *>(data + off);
            iov[2 * k + 1].iov_len = chunk;
            off += chunk;
            ++k;
        }
        if (delayMs_ > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
        }
        if (!sendIov(iov, 2 * k)) {
            return false;
        }
    }
    return true;
}

// Sends only whole bodies and keeps at least one byte. With a body of 100 and 250 bytes in out_, n
// = 249/100*100 = 200. With exactly 200 bytes, n = 100, and the other 100 bytes wait for the EOM
// packet.
bool PacketChannel::sendFullPackets()
{
    const std::size_t body = packetSize_ - packet::HeaderSize;
    // While out_ fits in one body nothing is sent; the result only reports whether the channel
    // still works.
    if (out_.size() <= body) {
        return alive_;
    }
    const std::size_t n = (out_.size() - 1) / body * body;
    const bool ok = sendPackets(out_.data(), n, false);
    // The sent bytes leave out_ even when sending failed; the cleared alive_ then stops any later
    // send.
    out_.consumeFront(n);
    return ok;
}

bool PacketChannel::endMessage()
{
    // out_ is emptied whether or not sending succeeded.
    const bool ok = sendPackets(out_.data(), out_.size(), true);
    out_.clear();
    return ok;
}

bool PacketChannel::sendAllUnended()
{
    const bool ok = sendPackets(out_.data(), out_.size(), false);
    out_.clear();
    return ok;
}

bool PacketChannel::attentionArrived()
{
    if (!alive_) {
        return false;
    }
    // It polls only when neither in_ nor the TLS session holds unread bytes, because poll() cannot
    // see bytes already taken off the socket.
    if (inEnd_ == inPos_ && (tls_ == nullptr || !tls_->buffered())) {
        pollfd p{};
        p.fd = fd_;
        p.events = POLLIN;
        if (::poll(&p, 1, 0) <= 0) {
            return false;
        }
    }
    if (!fill(packet::HeaderSize)) {
        return false;
    }
    const std::size_t len = readLength(in_.data() + inPos_);
    const std::uint8_t packetType = in_[inPos_];
    // Once a header is there, fill() waits for the rest of the packet. A bad length or a read that
    // fails ends the channel.
    if (len < packet::HeaderSize || !fill(len)) {
        alive_ = false;
        return false;
    }
    // The packet is consumed whatever its type.
    inPos_ += len;
    if (packetType == packet::Attention) {
        return true;
    }
    // Without MARS a client may send nothing but ATTENTION while a reply is under way.
    alive_ = false;
    return false;
}

void PacketChannel::shutdown()
{
    alive_ = false;
    ::shutdown(fd_, SHUT_RDWR);
}

} // namespace tds
