// Services of neighbouring layers that a turn calls and that are not built yet, each in the form
// its owner will give it and with the answer that changes nothing: no checkpoint, no snapshot, no
// subagent chat, no environment of the permission hook. A job request is logged and dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/store/store.h"
#include "provider/api/image_in.h"
#include "provider/parsed/parsed_event.h"
#include "result.h"
#include "types/agent_kind.h"
#include "types/attachment.h"
#include "types/message.h"
#include "types/tool_call.h"

namespace morvellan_server::orchestration::turn::stand_ins {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::turn::stand_ins";

// The start-of-turn checkpoint of a project chat.
void take_checkpoint(const std::filesystem::path& cwd, std::string_view chat_id, std::string_view message_id);
// The git trees before and after the turn, for its replies.
std::optional<types::TurnTrees> snapshot_turn_end(const std::filesystem::path& cwd, std::string_view chat_id,
                                                  std::string_view user_message_id,
                                                  const std::vector<std::string>& replies);
// A subagent's own chat for a tool call: its id and the reply it writes into.
struct ChildChat {
    std::string chat_id;
    std::string reply_id;
};
std::optional<ChildChat> open_subagent_chat(std::string_view chat_id, std::string_view reply_id,
                                            const types::ToolCall& tool);
// A tool call the built-in agent asks the application to run.
void spawn_tool_call(std::string_view chat_id, const provider::parsed::JobRequest& request);
// The permission hook's variables for the agent.
std::vector<std::pair<std::string, std::string>> hook_env(types::AgentKind kind, std::string_view chat_id,
                                                          const std::filesystem::path& cwd);
// The project's check command for one reply.
void run_checks(std::string_view chat_id, std::string_view reply_id);

// The largest image a message may carry.
inline constexpr std::uintmax_t kMaxImageBytes = 5'242'880;
// The image attachments read into images, in order; files and folders are passed over. The first
// failure: "Not an image", "{name}: {error}", or "{name} is larger than 5 MB".
Result<std::vector<provider::api::ImageIn>> attachment_image(const std::vector<types::Attachment>& attachments);
// The start-of-turn checkpoint of a message sent into a live agent (the git workspace's).
void take_turn_checkpoint(std::string_view chat_id, std::string_view message_id);
// Waits for the listed running subagents of a Claude chat; no subagent chat is opened yet, so
// there is nothing to wait for.
void wait_for_subagents(std::string_view chat_id, const std::vector<std::string>& tool_ids);
// Forgets the goal the user dismissed in the chat: its app-state value becomes empty.
Status clear_dismissed_goal(persistence::store::Store& store, std::string_view chat_id);
// A message that names another agent moves the chat to it; no custom agent switches yet.
void switch_to_mentioned_agent(std::string_view chat_id, std::string_view text);
// Ends every background job of the built-in agent; none runs yet.
void end_background_jobs();

}  // namespace morvellan_server::orchestration::turn::stand_ins
