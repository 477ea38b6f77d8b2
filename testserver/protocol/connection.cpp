#include "protocol/connection.h"

#include "protocol/login_messages.h"
#include "protocol/packet_channel.h"
#include "protocol/result_encoder.h"
#include "protocol/rpc_request.h"
#include "protocol/tds_constants.h"
#include "protocol/text_codec.h"
#include "protocol/tls.h"
#include "protocol/token_writer.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace tds {

namespace {

/// A client message larger than this is taken for garbage and ends the connection.
constexpr std::size_t kMaxMessage = 256u * 1024 * 1024;
/// PRELOGIN and LOGIN7 are a few kilobytes; TLS handshake records are smaller than this too.
constexpr std::size_t kMaxLoginMessage = 256u * 1024;
/// How long a connection may take between two messages before it has logged in.
constexpr int kLoginReadTimeoutSeconds = 60;

} // namespace

namespace {

Message makeMessage(int number, int state, int severity, std::string text)
{
    Message m;
    m.number = number;
    m.state = state;
    m.severity = severity;
    m.text = std::move(text);
    return m;
}

/// How much of the connection TLS covers, from the two PRELOGIN ENCRYPTION bytes.
enum class TlsPlan { None, LoginOnly, Full, Refuse };

struct Negotiated
{
    std::uint8_t reply;
    TlsPlan plan;
};

/// The server's ENCRYPTION answer ([MS-TDS] 2.2.6.5): 0 OFF (only the login packet is
/// encrypted), 1 ON, 2 NOT_SUP, 3 REQ. The high bits a newer client may add are ignored.
Negotiated negotiateEncryption(EncryptionMode mode, std::uint8_t client)
{
    const std::uint8_t c = client & 0x0F;
    const bool clientCannot = c == 2;
    switch (mode) {
    case EncryptionMode::NotSupported:
        return {2, TlsPlan::None};
    case EncryptionMode::Required:
        return {3, clientCannot ? TlsPlan::Refuse : TlsPlan::Full};
    case EncryptionMode::Off:
        break;
    }
    if (clientCannot) {
        return {2, TlsPlan::None};
    }
    return c == 0 ? Negotiated{0, TlsPlan::LoginOnly} : Negotiated{1, TlsPlan::Full};
}

/// The state of one connection while it is served.
class Conversation
{
public:
    Conversation(int fd, std::uint16_t spid, Engine &engine, const LoginStore &logins,
                 const ServerOptions &options)
        : channel_(fd, spid, options.delayMs), ctx_(channel_), encoder_(ctx_), engine_(engine),
          logins_(logins), options_(options), spid_(spid)
    {
        ctx_.closeAfterRows = options.closeAfterRows;
        ctx_.doneErrorAfterRows = options.doneErrorAfterRows;
        ctx_.datesOutOfRange = options.datesOutOfRange;
    }

    void run()
    {
        // Before the login: a peer nobody knows yet gets a minute and a small buffer.
        channel_.setReadTimeout(kLoginReadTimeoutSeconds);
        channel_.setMaxMessage(kMaxLoginMessage);
        if (login()) {
            channel_.setReadTimeout(options_.idleTimeoutSeconds);
            channel_.setMaxMessage(kMaxMessage);
            serveRequests();
        }
    }

private:
    bool login();
    /// Runs the TLS handshake carried in PRELOGIN messages; then the channel encrypts.
    bool startTls();
    bool handleLogin7();
    void sendLoginFailed(const std::string &user, const Message *cause);
    void serveRequests();
    bool handleBatch();
    bool handleRpc();
    bool handleTransaction();
    /// TM_SAVE_XACT (save), or TM_ROLLBACK_XACT with a name.
    bool savepointRequest(bool save, const std::string &name, bool beginAfter);
    bool sendAttentionAck();
    /// Answers the request with one error and a DONE; the connection stays usable.
    bool replyError(const Message &m);
    /// Answers with an error and reports that the connection must close.
    bool protocolError(const std::string &text);
    bool skipAllHeaders(std::size_t &offset) const;
    /// RESETCONNECTION: a fresh session as right after the login; RESETCONNECTIONSKIPTRAN
    /// (keepTransaction): the same, but an open transaction stays open.
    bool resetSession(bool keepTransaction);

    PacketChannel channel_;
    ConnectionContext ctx_;
    ResultEncoder encoder_;
    Engine &engine_;
    const LoginStore &logins_;
    const ServerOptions &options_;
    std::uint16_t spid_;
    std::unique_ptr<TlsSession> tls_;
    TlsPlan tlsPlan_ = TlsPlan::None;
    std::unique_ptr<Session> session_;
    LoginFlags loginFlags_;
    std::string loginDatabase_;
    std::vector<std::uint8_t> msg_;
    std::vector<RpcCall> calls_;
};

bool Conversation::login()
{
    bool preLoginSeen = false;
    for (;;) {
        std::uint8_t type = 0;
        if (channel_.readMessage(type, msg_) != PacketChannel::ReadStatus::Ok) {
            return false;
        }
        if (type == packet::PreLogin && !preLoginSeen) {
            // A second PRELOGIN would be a TLS handshake, which this server does not offer.
            if (!preLoginIsValid(msg_.data(), msg_.size())) {
                return false;
            }
            preLoginSeen = true;
            const Negotiated n = negotiateEncryption(options_.tls ? options_.encryption
                                                                  : EncryptionMode::NotSupported,
                                                     preLoginEncryption(msg_.data(), msg_.size()));
            putPreLoginReply(channel_.out(), n.reply);
            if (!channel_.endMessage()) {
                return false;
            }
            // A client that cannot encrypt reads the REQ answer and leaves; do not wait.
            if (n.plan == TlsPlan::Refuse) {
                return false;
            }
            tlsPlan_ = n.plan;
            if (n.plan != TlsPlan::None && !startTls()) {
                return false;
            }
            continue;
        }
        if (type == packet::Login7) {
            if (!preLoginSeen && options_.encryption == EncryptionMode::Required) {
                return false; // no PRELOGIN, no encryption: refused as above
            }
            if (options_.stallLogin) {
                // The fault switch: take the login and never answer it, until the client
                // gives up and closes.
                while (channel_.readMessage(type, msg_) == PacketChannel::ReadStatus::Ok) {
                }
                return false;
            }
            return handleLogin7();
        }
        if (type == packet::Attention) {
            continue;
        }
        return false;
    }
}

bool Conversation::startTls()
{
    try {
        tls_ = std::make_unique<TlsSession>(*options_.tls);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tds-test-server: %s\n", e.what());
        return false;
    }
    std::vector<std::uint8_t> records;
    channel_.setOutgoingType(packet::PreLogin);
    bool finished = false;
    while (!finished) {
        std::uint8_t type = 0;
        if (channel_.readMessage(type, msg_) != PacketChannel::ReadStatus::Ok ||
            type != packet::PreLogin) {
            return false;
        }
        records.clear();
        const bool ok = tls_->handshake(msg_.data(), msg_.size(), records, finished);
        if (!records.empty()) {
            channel_.out().putBytes(records.data(), records.size());
            if (!channel_.endMessage()) {
                return false;
            }
        }
        if (!ok) {
            std::fprintf(stderr, "tds-test-server: TLS handshake failed: %s\n",
                         TlsSession::lastError().c_str());
            return false;
        }
    }
    channel_.setOutgoingType(packet::Reply);
    channel_.setTls(tls_.get());
    if (tlsPlan_ == TlsPlan::LoginOnly) {
        // Only the first packet of the LOGIN7 comes encrypted (FreeTDS and Microsoft's
        // drivers drop TLS after it); the reply and everything after go in clear.
        channel_.clearAfterNextPacket();
    }
    return true;
}

void Conversation::sendLoginFailed(const std::string &user, const Message *cause)
{
    ByteBuffer &out = channel_.out();
    out.clear();
    if (cause != nullptr) {
        putMessage(out, true, *cause, ctx_.version);
    }
    putMessage(out, true, makeMessage(18456, 1, 14, "Login failed for user '" + user + "'."),
               ctx_.version);
    putDone(out, token::Done, done::Error, 0, 0, ctx_.version);
    channel_.endMessage();
}

bool Conversation::handleLogin7()
{
    Login7 req;
    const bool parsed = parseLogin7(msg_.data(), msg_.size(), req);
    // The message holds the (merely scrambled) password; it need not linger.
    std::fill(msg_.begin(), msg_.end(), std::uint8_t{0});
    if (!parsed) {
        return false;
    }
    std::uint32_t version = req.tdsVersion;
    const std::uint32_t major = version == version::Tds71Rev0 ? 0x71 : version >> 24;
    if (major < 0x71) {
        ctx_.version = WireVersion::fromLogin(version::Tds71);
        char text[160];
        std::snprintf(text, sizeof text,
                      "TDS version 0x%08X is not supported: this server speaks TDS 7.1 to 7.4.",
                      static_cast<unsigned>(version));
        const Message m = makeMessage(4002, 1, 16, text);
        sendLoginFailed(req.userName, &m);
        return false;
    }
    if (major > 0x74) {
        version = version::Tds74; // newer clients are answered in the newest version we know
    }
    ctx_.version = WireVersion::fromLogin(version);

    const bool accepted = logins_.check(req.userName, req.password);
    wipe(req.password);
    if (!accepted) {
        sendLoginFailed(req.userName, nullptr);
        return false;
    }
    loginFlags_.optionFlags1 = req.optionFlags1;
    loginFlags_.optionFlags2 = req.optionFlags2;
    loginFlags_.typeFlags = req.typeFlags;
    loginFlags_.optionFlags3 = req.optionFlags3;
    loginFlags_.appName = req.appName;
    loginFlags_.hostName = req.hostName;
    loginFlags_.library = req.library;
    loginDatabase_ = req.database;
    try {
        session_ = std::make_unique<Session>(engine_, loginFlags_);
        session_->setSpid(spid_);
        session_->setEncrypted(tlsPlan_ == TlsPlan::Full);
        ctx_.session = session_.get();
        if (const std::optional<Message> err = session_->open(req.database)) {
            sendLoginFailed(req.userName, &*err);
            return false;
        }
    } catch (const std::exception &e) {
        const Message m = makeMessage(4060, 1, 11, e.what());
        sendLoginFailed(req.userName, &m);
        return false;
    }

    const WireVersion &v = ctx_.version;
    ByteBuffer &out = channel_.out();
    const std::string db = session_->currentDatabase();
    putEnvChange(out, env::Database, db, "master");
    const Message changed = makeMessage(5701, 2, 0, "Changed database context to '" + db + "'.");
    putMessage(out, false, changed, v);
    putEnvChangeBytes(out, env::Collation, kCollation, sizeof kCollation, nullptr, 0);
    putEnvChange(out, env::Language, "us_english", "");
    putMessage(out, false, makeMessage(5703, 1, 0, "Changed language setting to us_english."), v);
    putLoginAck(out, v);
    const std::size_t packetSize = req.packetSize == 0
                                       ? packet::DefaultSize
                                       : std::clamp<std::size_t>(req.packetSize, 512, 32767);
    putEnvChange(out, env::PacketSize, std::to_string(packetSize), "4096");
    putDone(out, token::Done, 0, 0, 0, v);
    if (!channel_.endMessage()) {
        return false;
    }
    channel_.setPacketSize(packetSize);
    return true;
}

void Conversation::serveRequests()
{
    for (;;) {
        std::uint8_t type = 0;
        if (channel_.readMessage(type, msg_) != PacketChannel::ReadStatus::Ok) {
            return;
        }
        bool keep = false;
        const std::uint8_t status = channel_.messageStatus();
        const bool reset =
            (status & (packet::StatusResetConnection | packet::StatusResetConnectionSkipTran)) != 0;
        // RESETCONNECTIONSKIPTRAN alone keeps the transaction ([MS-TDS] 2.2.3.1.2).
        const bool keepTransaction = (status & packet::StatusResetConnectionSkipTran) != 0 &&
                                     (status & packet::StatusResetConnection) == 0;
        if (reset && type != packet::Attention && !resetSession(keepTransaction)) {
            return;
        }
        switch (type) {
        case packet::SqlBatch:
            keep = handleBatch();
            break;
        case packet::Rpc:
            keep = handleRpc();
            break;
        case packet::TransactionManager:
            keep = handleTransaction();
            break;
        case packet::Attention:
            // The request it meant to cancel is already answered in full; acknowledge.
            keep = sendAttentionAck();
            break;
        case packet::BulkLoad:
            keep =
                replyError(makeMessage(4804, 1, 16, "Bulk load is not supported by this server."));
            break;
        default:
            return;
        }
        if (!keep) {
            return;
        }
    }
}

bool Conversation::resetSession(bool keepTransaction)
{
    if (keepTransaction && session_->inTransaction()) {
        try {
            if (const std::optional<Message> err =
                    session_->resetKeepingTransaction(loginDatabase_)) {
                replyError(*err);
                return false;
            }
        } catch (const std::exception &e) {
            replyError(makeMessage(50000, 1, 20, e.what()));
            return false;
        }
        putEnvChangeBytes(channel_.out(), env::ResetAck, nullptr, 0, nullptr, 0);
        return true;
    }
    // A new Session drops what the old one held, as sp_reset_connection does: an open
    // transaction (rolled back), #temp tables, SET options, the current database.
    try {
        auto fresh = std::make_unique<Session>(engine_, loginFlags_);
        fresh->setSpid(spid_);
        fresh->setEncrypted(tlsPlan_ == TlsPlan::Full);
        if (const std::optional<Message> err = fresh->open(loginDatabase_)) {
            // The login's database is gone: SQL Server ends the connection then too.
            replyError(*err);
            return false;
        }
        session_ = std::move(fresh);
        ctx_.session = session_.get();
    } catch (const std::exception &e) {
        replyError(makeMessage(50000, 1, 20, e.what()));
        return false;
    }
    ctx_.txDescriptor = 0;
    // The acknowledgement leads the reply to the request that carried the bit.
    putEnvChangeBytes(channel_.out(), env::ResetAck, nullptr, 0, nullptr, 0);
    return true;
}

bool Conversation::skipAllHeaders(std::size_t &offset) const
{
    offset = 0;
    if (!ctx_.version.tds72) {
        return true;
    }
    if (msg_.size() < 4) {
        return false;
    }
    std::size_t total = 0;
    for (int k = 3; k >= 0; --k) {
        total = (total << 8) | msg_[static_cast<std::size_t>(k)];
    }
    if (total < 4 || total > msg_.size()) {
        return false;
    }
    offset = total;
    return true;
}

bool Conversation::replyError(const Message &m)
{
    ByteBuffer &out = channel_.out();
    putMessage(out, true, m, ctx_.version);
    putDone(out, token::Done, done::Error, 0, 0, ctx_.version);
    return channel_.endMessage();
}

bool Conversation::protocolError(const std::string &text)
{
    static const std::string kPrefix =
        "The incoming tabular data stream (TDS) protocol stream is incorrect: ";
    replyError(makeMessage(4002, 1, 16, kPrefix + text));
    return false;
}

bool Conversation::handleBatch()
{
    std::size_t offset = 0;
    if (!skipAllHeaders(offset)) {
        return protocolError("the ALL_HEADERS of a SQL batch are malformed.");
    }
    std::string sql;
    appendUtf16LeAsUtf8(msg_.data() + offset, (msg_.size() - offset) / 2, sql);
    encoder_.beginBatch();
    try {
        session_->executeBatch(sql, encoder_);
    } catch (const std::exception &e) {
        encoder_.engineFailure(e.what());
    } catch (...) {
        encoder_.engineFailure("");
    }
    encoder_.endBatch();
    return encoder_.finishRequest();
}

bool Conversation::handleRpc()
{
    std::size_t offset = 0;
    if (!skipAllHeaders(offset)) {
        return protocolError("the ALL_HEADERS of an RPC request are malformed.");
    }
    std::string problem;
    if (!parseRpcRequest(msg_.data() + offset, msg_.size() - offset, ctx_.version, calls_,
                         problem)) {
        return replyError(makeMessage(
            8009, 1, 16,
            "The incoming tabular data stream (TDS) remote procedure call (RPC) protocol "
            "stream is incorrect: " +
                problem + "."));
    }
    encoder_.beginRpcRequest();
    for (std::size_t k = 0; k < calls_.size(); ++k) {
        encoder_.beginRpc(calls_[k].params);
        try {
            session_->executeRpc(calls_[k].name, calls_[k].params, encoder_);
        } catch (const std::exception &e) {
            encoder_.engineFailure(e.what());
        } catch (...) {
            encoder_.engineFailure("");
        }
        encoder_.endRpc(k + 1 == calls_.size());
        if (encoder_.abandoned()) {
            break;
        }
    }
    return encoder_.finishRequest();
}

bool Conversation::handleTransaction()
{
    std::size_t offset = 0;
    if (!skipAllHeaders(offset)) {
        return protocolError("the ALL_HEADERS of a transaction request are malformed.");
    }
    const std::uint8_t *p = msg_.data() + offset;
    const std::size_t n = msg_.size() - offset;
    if (n < 2) {
        return protocolError("a transaction manager request is too short.");
    }
    const unsigned request = p[0] | (p[1] << 8);
    // Commit, rollback and save carry a name: a byte count, then that many bytes of UTF-16
    // (clients count bytes here, not characters). Commit and rollback follow it with a flag
    // byte whose bit 0 asks for a new transaction to begin at once.
    std::string name;
    bool beginAfter = false;
    if ((request == 7 || request == 8 || request == 9) && n >= 3) {
        const std::size_t bytes = std::min<std::size_t>(p[2], n - 3);
        appendUtf16LeAsUtf8(p + 3, bytes / 2, name);
        const std::size_t flagsAt = 3 + static_cast<std::size_t>(p[2]);
        beginAfter = request != 9 && flagsAt < n && (p[flagsAt] & 0x01) != 0;
    }
    if (request == 9 || (request == 8 && !name.empty())) {
        return savepointRequest(request == 9, name, beginAfter);
    }
    const WireVersion &v = ctx_.version;
    ByteBuffer &out = channel_.out();
    const auto inXact = [this]() {
        return session_->inTransaction() ? done::InXact : std::uint16_t{0};
    };
    try {
        switch (request) {
        case 5: // begin
            session_->beginTransaction();
            ctx_.txDescriptor = ++ctx_.txCounter;
            putTransactionEnvChange(out, env::BeginTran, ctx_.txDescriptor, 0);
            putDone(out, token::Done, inXact(), 0, 0, v);
            break;
        case 7: // commit
        case 8: // rollback
            if (!session_->inTransaction()) {
                const char *what = request == 7 ? "COMMIT" : "ROLLBACK";
                return replyError(makeMessage(
                    request == 7 ? 3902 : 3903, 1, 16,
                    std::string("The ") + what +
                        " TRANSACTION request has no corresponding BEGIN TRANSACTION."));
            }
            if (request == 7) {
                session_->commitTransaction();
            } else {
                session_->rollbackTransaction();
            }
            putTransactionEnvChange(out, request == 7 ? env::CommitTran : env::RollbackTran, 0,
                                    ctx_.txDescriptor);
            ctx_.txDescriptor = 0;
            if (beginAfter) {
                session_->beginTransaction();
                ctx_.txDescriptor = ++ctx_.txCounter;
                putTransactionEnvChange(out, env::BeginTran, ctx_.txDescriptor, 0);
            }
            putDone(out, token::Done, inXact(), 0, 0, v);
            break;
        default:
            return replyError(makeMessage(
                40000, 1, 16,
                "Transaction manager request " + std::to_string(request) +
                    " is not supported by this server (only begin, commit, rollback and save)."));
        }
    } catch (const std::exception &e) {
        out.clear();
        return replyError(makeMessage(50000, 1, 16, e.what()));
    }
    return channel_.endMessage();
}

bool Conversation::savepointRequest(bool save, const std::string &name, bool beginAfter)
{
    // A save point and a rollback by name answer as the T-SQL statements do, which the
    // session runs: SAVE TRANSACTION, or ROLLBACK TRANSACTION to that save point (a name
    // that is none ends the whole transaction).
    std::string quoted = "[";
    for (char c : name) {
        quoted.push_back(c);
        if (c == ']') {
            quoted.push_back(']');
        }
    }
    quoted.push_back(']');
    const std::string sql = std::string(save ? "SAVE" : "ROLLBACK") + " TRANSACTION " +
                            (name.empty() ? std::string() : quoted);
    encoder_.beginBatch();
    try {
        session_->executeBatch(sql, encoder_);
        if (beginAfter && !session_->inTransaction()) {
            session_->beginTransaction();
            encoder_.transactionChanged(true, false);
        }
    } catch (const std::exception &e) {
        encoder_.engineFailure(e.what());
    } catch (...) {
        encoder_.engineFailure("");
    }
    encoder_.endBatch();
    return encoder_.finishRequest();
}

bool Conversation::sendAttentionAck()
{
    putDone(channel_.out(), token::Done, done::Attn, 0, 0, ctx_.version);
    return channel_.endMessage();
}

} // namespace

Connection::Connection(int fd, std::uint16_t spid, Engine &engine, const LoginStore &logins,
                       const ServerOptions &options)
    : fd_(fd), spid_(spid), engine_(engine), logins_(logins), options_(options)
{
}

void Connection::run()
{
    try {
        Conversation conversation(fd_, spid_, engine_, logins_, options_);
        conversation.run();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tds-test-server: connection %u ended: %s\n",
                     static_cast<unsigned>(spid_), e.what());
    } catch (...) {
        std::fprintf(stderr, "tds-test-server: connection %u ended by an unknown error\n",
                     static_cast<unsigned>(spid_));
    }
}

} // namespace tds
