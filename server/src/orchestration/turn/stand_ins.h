// Stand-ins for services of neighbouring modules that a turn calls before those services exist:
// each has the form its real version will have and gives the answer that changes nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/parsed/parsed_event.h"
#include "types/agent_kind.h"
#include "types/message.h"
#include "types/tool_call.h"

namespace morvellan_server::orchestration::turn::stand_ins {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::turn::stand_ins";

// A subagent's own chat for a tool call: its id and the reply it writes into.
struct ChildChat {
    std::string chat_id;
    std::string reply_id;
};
// Opens no chat; the subagent chats will open one for each subagent the tool call starts.
std::optional<ChildChat> open_subagent_chat(std::string_view chat_id, std::string_view reply_id,
                                            const types::ToolCall& tool);
// Returns at once, as no subagent chat is opened; the subagent chats will wait here for the listed
// running subagents of the chat.
void wait_for_subagents(std::string_view chat_id, const std::vector<std::string>& tool_ids);
// Switches nothing; the custom agents will move the chat to the agent a message names.
void switch_to_mentioned_agent(std::string_view chat_id, std::string_view text);
// Ends nothing, as no job runs; the built-in agent's background jobs will be ended here.
void end_background_jobs();

}  // namespace morvellan_server::orchestration::turn::stand_ins
