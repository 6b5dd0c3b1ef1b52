// The later lines on the bridge's standard input as the turn sees them: steering and compact
// lines kept for the loop, a new compact window taken at once, and the wait for a reply.
#pragma once

#include <optional>
#include <string_view>

#include "json/value.h"

namespace morvellan_server::harness::agent::turn {

struct AgentTurn;

// Acts on one input line outside a wait for its reply: "steer" and "compact" go to the pending
// input, "compactWindow" sets the compact window (0 unless `window` is a non-negative whole
// number), anything else is dropped. A "reply" line is handed back untouched for the caller to
// look at; the loop's drain drops it.
std::optional<json::Value> take_input(AgentTurn& turn, json::Value line);

// Waits, without a time limit, for the reply line whose `id` is the text `id` (byte for byte),
// acting on every other line as take_input does. None once the application has closed standard
// input, which sets the input-closed flag; at once when it was set before.
std::optional<json::Value> wait_for_reply(AgentTurn& turn, std::string_view id);

// A reply lets its call run only when its `allow` is the JSON value true (the text "true" does not).
bool allowed(const json::Value& reply);

}  // namespace morvellan_server::harness::agent::turn
