// The built-in agent's turn loop: what the bridge hands the turn it has set up.
#pragma once

#include <string_view>

#include "result.h"

namespace morvellan_server::harness::agent::turn {

struct AgentTurn;

// The user message that asks a reply cut off at the output limit to go on.
inline constexpr std::string_view kContinuation =
    "(Your reply reached the output limit and was cut off. Continue exactly where it stopped, without repeating "
    "what you already wrote.)";
// What an older long tool result becomes when the conversation overflows; shorter than any output
// it replaces, so a replaced one is never replaced again.
inline constexpr std::string_view kRemovedOutput =
    "(This output was removed to fit the context window. Run the tool again if it is still needed.)";

// Runs the turn on the state the bridge filled, writing its events; an error is the text the bridge
// reports as "api.error".
Status run_turn(AgentTurn& turn);

}  // namespace morvellan_server::harness::agent::turn
