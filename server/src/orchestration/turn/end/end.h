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

#include "orchestration/output/ingest/reader_state.h"
#include "persistence/store/store.h"
#include "types/agent_kind.h"
#include "types/message.h"

namespace morvellan_server {
class Server;
}

namespace morvellan_server::orchestration::turn::end {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::turn::end";
inline constexpr std::string_view kSessionLostAgain = "The agent's session was lost again";

using output::ingest::ReaderContext;

struct TurnEnding {
    std::optional<std::string> error;
    std::optional<std::string> goal_stop_text;
    bool cancelled = false;
    bool session_lost = false;
    types::MessageStatus status = types::MessageStatus::Complete;
};

enum class HookEvent : std::uint8_t { UserPromptSubmit, Stop, Interrupt, SessionEnd };
std::string_view hook_event_name(HookEvent event);

// Called once per process by its reader, after the output ended and `exited` was set.
void end_turn(ReaderContext& context, std::vector<std::string> replies, TurnEnding ending);
// The listed messages of the chat become queued again and are announced.
void hold_steering(ReaderContext& context, const std::vector<std::string>& message_ids);
// The git trees before and after the turn, on its replies.
void record_turn_end(ReaderContext& context, const std::vector<std::string>& replies);
void run_turn_hooks(Server& server, HookEvent event, std::string_view chat_id, const std::filesystem::path& cwd,
                    types::AgentKind kind, std::optional<types::MessageStatus> status);
bool should_run_checks(const persistence::store::Store& store, std::string_view chat_id, std::string_view reply_id,
                       types::MessageStatus status);
void start_after_turn_checks(Server& server, std::string_view chat_id, std::string_view reply_id);
void spawn_send_queued(Server& server, std::string_view chat_id);
// The kind's text that stops its goal: "/goal clear" for Claude and Codex.
std::string goal_stop_text(types::AgentKind kind);

}  // namespace morvellan_server::orchestration::turn::end
