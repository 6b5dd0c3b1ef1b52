// An agent that finished its turn but lives on: the turn is finished on the user's side while the
// process and its running agent stay, and the agent's input is closed (at once, or after a hold
// without activity) when the process is to end by itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/output/ingest/reader_state.h"
#include "orchestration/output/stream.h"

namespace morvellan_server::orchestration::output::ingest::idle {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::output::ingest::idle";

using AgentTurns = std::shared_ptr<std::atomic<std::uint64_t>>;

// Finishes replies[completed_upto, count): buffers stored, the turn's files shown and recorded,
// each reply completed (the last cancelled when interrupted, else error with `error` when given),
// and `completed_upto` moved to count. When interrupted, the turn's waiting approvals are dropped
// and their permission-hook calls answered no, unanswered steering becomes queued, and the
// interrupt hooks run on a thread of their own. Then the session settles (`settle_idle`); the held messages become
// queued messages of the chat, and when not interrupted the queued-message sender starts. Never fails.
void finish_idle_turn(AgentSession& session, stream::TurnContext& turn, const std::vector<std::string>& replies,
                      std::size_t count, std::size_t& completed_upto, stream::ReplyBuffers& buffers, bool interrupted,
                      std::optional<std::string> error);

// Hold clear: closes the agent's input now unless a steering message waits. Hold set: raises
// `agent_turns` and closes it after the input hold unless `agent_turns` moved meanwhile; the
// waiting thread holds no lock. `before_close` runs just before a close that is not held.
void schedule_input_close(AgentSession& session, bool hold, const AgentTurns& agent_turns,
                          const std::function<void()>& before_close = {});

}  // namespace morvellan_server::orchestration::output::ingest::idle
