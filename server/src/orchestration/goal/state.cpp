#include "orchestration/goal/state.h"

#include <optional>

#include "utf8/space.h"

namespace morvellan_server::orchestration::goal::state {

std::string goal_signature(const types::Goal& goal) { return std::to_string(goal.startedAt) + ":" + goal.objective; }

bool is_goal_dismissed(const persistence::store::Store& store, std::string_view chat_id, const types::Goal& goal) {
    const std::optional<std::string> stored =
        store.get_app_state(std::string(persistence::store::kDismissedGoalPrefix) + std::string(chat_id));
    return stored && *stored == goal_signature(goal);
}

bool is_control_message(std::string_view text) {
    const std::string_view trimmed = utf8::trim_space(text);
    return trimmed == "Stop the current goal." || trimmed == "/goal clear" || trimmed == "/compact";
}

}  // namespace morvellan_server::orchestration::goal::state
