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

// Switches nothing; the custom agents will move the chat to the agent a message names.
void switch_to_mentioned_agent(std::string_view chat_id, std::string_view text);

}  // namespace morvellan_server::orchestration::turn::stand_ins
