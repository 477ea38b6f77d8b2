#include "engine.h"

namespace tds {

Engine::Engine(std::string dataDir) : dataDir_(std::move(dataDir)) {}
Engine::~Engine() = default;
void Engine::createSample() {}

struct Session::Impl
{
    std::string db = "master";
    bool inTxn = false;
};

Session::Session(Engine &) : d(std::make_unique<Impl>()) {}
Session::~Session() = default;

std::optional<Message> Session::open(const std::string &database)
{
    if (!database.empty()) {
        d->db = database;
    }
    return std::nullopt;
}

const std::string &Session::currentDatabase() const { return d->db; }

void Session::executeBatch(const std::string &, ResultSink &sink)
{
    sink.statementDone(false, 0, false);
}

void Session::executeRpc(const std::string &, const std::vector<RpcParam> &, ResultSink &sink)
{
    sink.statementDone(false, 0, false);
}

void Session::beginTransaction() { d->inTxn = true; }
void Session::commitTransaction() { d->inTxn = false; }
void Session::rollbackTransaction() { d->inTxn = false; }
bool Session::inTransaction() const { return d->inTxn; }

} // namespace tds
