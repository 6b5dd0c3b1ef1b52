// The built-in agent's context budget: the size rule for a conversation, the model's context
// length looked up once per turn, the limit at which compaction starts, and trimming.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "json/value_fwd.h"

namespace morvellan_server::harness::agent::turn {
struct AgentTurn;
}

namespace morvellan_server::harness::agent::context {

// The note put in front of a trimmed conversation that would not start with the user.
inline constexpr std::string_view kTrimmedMarker = "(Earlier messages were left out to fit the context window.)";

// Bytes of the message's text: a string `content`, or the string `text` members of its parts,
// plus the string `function`.`arguments` of each of its `tool_calls`. Nothing else counts.
std::uint64_t message_size(const json::Value& message);
// The sum of message_size over the messages.
std::uint64_t conversation_size(const std::vector<json::Value>& messages);

// (system prompt bytes + the tools array's compact JSON bytes) / 4, rounded down; the tools are
// written out afresh at each call.
std::uint64_t fixed_tokens(const turn::AgentTurn& turn);
// fixed_tokens plus the conversation's size / 4, each rounded down on its own.
std::uint64_t estimated_tokens(const turn::AgentTurn& turn);

// The model's context length in tokens, looked up on the provider's server at the first call (the
// LM Studio model endpoint for a base URL ending in "/v1", then the "/models" list) and answered
// from the turn's cache afterwards, a lookup that found nothing included. Never fails.
std::optional<std::uint64_t> model_context_length(turn::AgentTurn& turn);

// The tokens at which compaction starts, 0 for no known limit: four fifths of a context length of
// at least 2, the compact window, or the smaller of the two.
std::uint64_t context_limit(turn::AgentTurn& turn);

// The check before each request of a turn: true when a limit is known, the fixed part is below
// it, and the larger of the estimate and the last reported prompt size reaches it.
bool needs_compaction(turn::AgentTurn& turn);

// Drops the older part of the conversation: from a user message in the newer half when there is
// one, else from the first message there that is no tool result (the last message at least
// survives); a conversation left not starting with the user gets the marker in front. False, and
// nothing changed, for fewer than two messages.
bool trim_context(turn::AgentTurn& turn);

}  // namespace morvellan_server::harness::agent::context
