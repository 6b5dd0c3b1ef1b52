// The reply's opening file reads and searches, run side by side before the calls are handled in
// order, so that the loop finds their results waiting.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "harness/agent/calls/records.h"
#include "harness/agent/request/reply.h"
#include "json/value.h"

namespace morvellan_server::harness::agent::turn {

struct AgentTurn;

struct AheadCall {
    const request::ReplyToolCall* call = nullptr;
    json::Value arguments;
};

// The longest leading run of calls whose arguments, unchanged, are JSON and that may run ahead.
std::vector<AheadCall> leading_run(const AgentTurn& turn, const std::vector<request::ReplyToolCall>& calls);

// Runs the calls through the dispatcher on at most `workers` threads (fewer when fewer start),
// each worker taking the next call not yet taken. The results come in call order; a call that no
// worker ran, or whose run threw, has none. Returns once every worker has ended.
std::vector<std::optional<calls::ToolResult>> run_ahead(const std::vector<AheadCall>& calls,
                                                        const std::filesystem::path& folder, std::size_t workers);

// The parallel step of a round: a leading run of two calls or more runs on at most as many workers
// as the machine has cores, and each result waits in the turn's results_ahead under its call id (a
// later call with the same id replaces the earlier result). A shorter run starts nothing.
void run_batch(AgentTurn& turn, const std::vector<request::ReplyToolCall>& calls);

}  // namespace morvellan_server::harness::agent::turn
