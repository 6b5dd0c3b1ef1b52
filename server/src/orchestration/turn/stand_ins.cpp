#include "orchestration/turn/stand_ins.h"

#include "logging/log.h"
#include "provider/api/turn/turn.h"

namespace morvellan_server::orchestration::turn::stand_ins {

std::optional<ChildChat> open_subagent_chat(std::string_view, std::string_view, const types::ToolCall&) {
    return std::nullopt;
}

void wait_for_subagents(std::string_view, const std::vector<std::string>&) {}

void switch_to_mentioned_agent(std::string_view, std::string_view) {}

void end_background_jobs() {}

}  // namespace morvellan_server::orchestration::turn::stand_ins
