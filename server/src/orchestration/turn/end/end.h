// The end of an agent process's last turn: the process leaves the registry, messages the agent
// never took are kept, the replies are completed and recorded, the end hooks run, and the next
// step is chosen: a rerun in a new session, the goal's stop, the unanswered steering messages, or
// the chat's queued message.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/output/stream.h"
#include "orchestration/turn/runner/session.h"
#include "persistence/store/store.h"
#include "types/agent_kind.h"
#include "types/message.h"

namespace morvellan_server::orchestration::turn::end {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::turn::end";
inline constexpr std::string_view kSessionLostAgain = "The agent's session was lost again";

using runner::AgentSession;

struct TurnEnding {
    std::optional<std::string> error;
    std::optional<std::string> goal_stop_text;
    bool cancelled = false;
    bool session_lost = false;
    types::MessageStatus status = types::MessageStatus::Complete;
    // The turn ended at the agent's report while its process still closes.
    bool process_closing = false;
};

enum class HookEvent : std::uint8_t { UserPromptSubmit, Stop, Interrupt, SessionEnd };
std::string_view hook_event_name(HookEvent event);

// Called once per process by its reader, after the output ended and `exited` was set, or with
// `process_closing` at the agent's report while the process closes; `reply_id` is the reply the
// reader wrote into last.
void end_turn(AgentSession& session, std::string_view reply_id, std::vector<std::string> replies, TurnEnding ending);
// The listed messages of the chat become queued again and are announced.
void hold_steering(AgentSession& session, const std::vector<std::string>& message_ids);
// The git trees before and after the turn, on its replies, published as events of `turn`.
void record_turn_end(AgentSession& session, output::stream::TurnContext& turn, const std::vector<std::string>& replies);
// The plugins' hooks of the event, with the current settings; each failure is logged.
void run_turn_hooks(const persistence::store::Store& store, HookEvent event, std::string_view chat_id,
                    const std::filesystem::path& cwd, types::AgentKind kind,
                    std::optional<types::MessageStatus> status);
bool should_run_checks(const persistence::store::Store& store, std::string_view chat_id, std::string_view reply_id,
                       types::MessageStatus status);
// When the project's checks are on and the reply is not claimed already, its checks run on a
// thread of their own that holds the session and the claim.
void run_after_turn_checks(AgentSession& session, std::string_view reply_id);
// The queued-message sender thread of the session's chat; it holds the session, and the layer above
// holds what it needs by reference count.
void spawn_send_queued(AgentSession& session);
// The kind's text that stops its goal: "/goal clear" for Claude and Codex.
std::string goal_stop_text(types::AgentKind kind);

}  // namespace morvellan_server::orchestration::turn::end
