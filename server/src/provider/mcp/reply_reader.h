// Reading one JSON-RPC answer out of a child's standard output, on a thread of its own.
#pragma once

#include <cstdint>

#include "json/value_fwd.h"
#include "system/channel/channel.h"
#include "system/process/fd.h"

namespace morvellan_server::provider::mcp {

// The body of the reader thread: reads `out` line by line through an 8 KiB buffer, skips lines
// that are not JSON, sends the first value whose "id" is the integer `id` and stops. It also stops
// at the end of the output or on a read error; either way it closes `out` and the channel.
void read_reply(system::process::Fd out, std::int64_t id, system::channel::Channel<json::Value>& replies);

}  // namespace morvellan_server::provider::mcp
