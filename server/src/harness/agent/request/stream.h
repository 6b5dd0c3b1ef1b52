// One streamed chat request of the built-in agent: sent, read as it streams (text and reasoning
// fragments written as events as they come), retried up to five times with growing waits, and ended
// with the whole reply or a failure classed for the turn loop.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "harness/agent/request/reply.h"
#include "json/value_fwd.h"
#include "system/channel/bounded.h"
#include "system/http/http.h"

namespace morvellan_server::harness::agent::turn {
struct AgentTurn;
}

namespace morvellan_server::harness::agent::request {

inline constexpr std::string_view kLogTarget = "morvellan_server::harness::agent::request";

// The most attempts one request makes.
inline constexpr unsigned kMaxAttempts = 6;

// The lines of the reply's body that came together, each followed by "\n", or why reading it
// failed (the last item then). Lines travel in batches so that a fast stream costs one hand-over
// per read from the network rather than one per line.
struct StreamItem {
    std::string text;
    bool failed = false;
};
using StreamChannel = system::channel::BoundedChannel<StreamItem>;

// Lines are handed on once the reader has caught up with the network or a batch holds this much.
inline constexpr std::size_t kBatchBytes = 64 * 1024;

// The response reader's body: the reply's lines in order, each checked to be UTF-8 (a line that is
// not fails the read), then the channel closed. It ends early, without a failure item, once the
// channel is closed under it; the request's stop flag ends a read that waits on the network.
void read_response_lines(system::http::Reply reply, StreamChannel& channel);

// Sends the turn's conversation with the given tools (none: the member is left out) and the index
// of the last user message (none: found from the end). Never changes the stored conversation and
// never throws; every failure is a RequestError with its text. Each attempt's reader thread is
// ended and joined before the attempt is over.
ReplyOrError stream_reply(turn::AgentTurn& turn, const json::Value* tools, std::optional<std::size_t> last_user);

}  // namespace morvellan_server::harness::agent::request
