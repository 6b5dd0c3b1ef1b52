// The checklist Claude Code keeps with its TaskCreate and TaskUpdate tools, rebuilt from the tool
// calls and their results across the lines of one process.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/value_fwd.h"
#include "types/tool_call.h"

namespace morvellan_server::provider::claude::parse {

struct ChecklistItem {
    std::string subject;
    // The id Claude Code gave the task, once its TaskCreate result arrived.
    std::optional<std::string> id;
    types::ToolStatus status = types::ToolStatus::Pending;
    bool operator==(const ChecklistItem&) const = default;
};

// One per output reader; lives across the turns of one process.
struct Checklist {
    std::vector<ChecklistItem> items;
    // TaskCreate tool-use id to the position of the item it created, until its result arrives.
    std::map<std::string, std::size_t> pending;
};

// The whole list as plan steps when the line changed it; subagents' lines are ignored.
std::optional<std::vector<types::PlanStep>> track_tasks(Checklist& checklist, const json::Value& line);

}  // namespace morvellan_server::provider::claude::parse
