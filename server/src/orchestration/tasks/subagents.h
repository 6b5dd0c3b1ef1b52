// Subagents as chats of their own: the child chat a subagent's tool call opens, stopping the
// subagent or command behind a tool call, the short wait that moves a Claude Code turn's running
// subagents to the background before a message is steered in, and the reader's two selections of
// the turn's background tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orchestration/output/ingest/tasks.h"
#include "orchestration/output/stream.h"
#include "orchestration/turn/runner/registry.h"
#include "result.h"
#include "types/tool_call.h"

namespace morvellan_server::orchestration::tasks::subagents {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::tasks::subagents";
inline constexpr std::string_view kCommandFinished = "This command has already finished";
inline constexpr std::string_view kTurnNotRunning = "This turn is no longer running";
inline constexpr std::string_view kCannotStop = "This subagent can't be stopped";
inline constexpr std::string_view kNoInput = "This turn no longer accepts input";
// However many subagents run, the steered message waits this long at most.
inline constexpr std::chrono::seconds kSubagentWait{5};

// A subagent's own chat: its id and the reply it writes into.
struct ChildChat {
    std::string chat_id;
    std::string reply_id;
};

// Saves the child chat of the subagent the tool call starts and announces it; nothing when the
// call starts no subagent, the parent chat is gone, or the chat cannot be saved (logged).
std::optional<ChildChat> open_subagent_chat(const output::stream::EventTargets& targets, std::string_view chat_id,
                                            const types::ToolCall& tool);

// Stops the command job or the subagent the chat's tool call started, with one of the texts above
// when it cannot; changes nothing then.
Status stop_background_task(turn::runner::TurnRegistry& registry, std::string_view chat_id, std::string_view tool_id);

// How the wait reads the time and waits for one answer; tests give their own.
struct WaitClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::future<void>& answer, std::chrono::steady_clock::duration left)> wait;
};
WaitClock steady_wait_clock();

// Asks the chat's Claude Code agent to move each listed subagent to the background and waits for
// the answers against one deadline, kSubagentWait from the start; gives up once the agent exited.
// Never fails.
void wait_for_subagents(turn::runner::TurnRegistry& registry, std::string_view chat_id,
                        const std::vector<std::string>& tool_ids, const WaitClock& clock = steady_wait_clock());

// (creation order, tool call id) of the entries not ended: `pending_entry_names` only those the
// agent did not report itself (the calls still to be shown at a Codex turn's end), `_b` all of
// them (to be ended when the output ends). In the map's order.
using EntryName = std::pair<std::uint64_t, std::string>;
std::vector<EntryName> pending_entry_names(const output::ingest::TaskMap& entries);
std::vector<EntryName> pending_entry_names_b(const output::ingest::TaskMap& entries);

}  // namespace morvellan_server::orchestration::tasks::subagents
