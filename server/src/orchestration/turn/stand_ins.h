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

// Takes no checkpoint; the git checkpoints of the project's changes will, before a project chat's
// turn starts.
void take_checkpoint(const std::filesystem::path& cwd, std::string_view chat_id, std::string_view message_id);
// No trees; the git checkpoints will give the trees before and after the turn, for its replies.
std::optional<types::TurnTrees> snapshot_turn_end(const std::filesystem::path& cwd, std::string_view chat_id,
                                                  std::string_view user_message_id,
                                                  const std::vector<std::string>& replies);
// Takes no checkpoint; the git checkpoints will, for a message sent into a live agent.
void take_turn_checkpoint(std::string_view chat_id, std::string_view message_id);
// Switches nothing; the custom agents will move the chat to the agent a message names.
void switch_to_mentioned_agent(std::string_view chat_id, std::string_view text);

}  // namespace morvellan_server::orchestration::turn::stand_ins
