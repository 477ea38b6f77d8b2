#pragma once
// Decoding of RPC request messages (packet type 3) into procedure names and parameters.

#include "engine.h"
#include "protocol/token_writer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tds {

struct RpcCall
{
    std::string name; // as sent, or the name of the well-known ProcID
    std::vector<RpcParam> params;
};

/// The name SQL Server gives a well-known procedure id (10 is sp_executesql); empty when
/// the id is not one.
const char *procNameForId(unsigned id);

/// Decodes every call of an RPC message body (ALL_HEADERS already skipped). On failure
/// `error` says what could not be read.
bool parseRpcRequest(const std::uint8_t *data, std::size_t n, const WireVersion &v,
                     std::vector<RpcCall> &calls, std::string &error);

} // namespace tds
