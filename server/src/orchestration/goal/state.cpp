#include "orchestration/goal/state.h"

#include <optional>
#include <variant>

#include "logging/log.h"
#include "utf8/space.h"

namespace morvellan_server::orchestration::goal::state {

namespace parsed = provider::parsed;

std::string goal_signature(const types::Goal& goal) { return std::to_string(goal.startedAt) + ":" + goal.objective; }

bool is_goal_dismissed(const persistence::store::Store& store, std::string_view chat_id, const types::Goal& goal) {
    const std::optional<std::string> stored =
        store.get_app_state(std::string(persistence::store::kDismissedGoalPrefix) + std::string(chat_id));
    return stored && *stored == goal_signature(goal);
}

Status clear_dismissed_goal(persistence::store::Store& store, std::string_view chat_id) {
    return store.set_app_state(std::string(persistence::store::kDismissedGoalPrefix) + std::string(chat_id), "");
}

std::optional<types::Goal> next_goal(const std::optional<types::Goal>& current, const parsed::GoalEvent& event,
                                     std::uint64_t now_ms) {
    return std::visit(
        [&](const auto& change) -> std::optional<types::Goal> {
            using Change = std::decay_t<decltype(change)>;
            if constexpr (std::is_same_v<Change, parsed::GoalReported>) {
                return change.goal;
            } else if constexpr (std::is_same_v<Change, parsed::GoalObjective>) {
                types::Goal goal;
                goal.objective = change.objective;
                goal.status = types::GoalStatus::Active;
                goal.startedAt = current && current->objective == change.objective ? current->startedAt : now_ms;
                goal.checks = change.checks;
                return goal;
            } else if constexpr (std::is_same_v<Change, parsed::GoalChecked>) {
                if (!current) return std::nullopt;
                types::Goal goal = *current;
                goal.status = types::GoalStatus::Active;
                goal.checks = current->checks ? *current->checks + 1 : 1;
                return goal;
            } else if constexpr (std::is_same_v<Change, parsed::GoalAnswerEnded>) {
                return current;
            } else {
                return std::nullopt;
            }
        },
        event.change);
}

bool is_dismissed_event(const persistence::store::Store& store, std::string_view chat_id,
                        const parsed::GoalEvent& event) {
    if (const auto* reported = std::get_if<parsed::GoalReported>(&event.change))
        return is_goal_dismissed(store, chat_id, reported->goal);
    const auto* objective = std::get_if<parsed::GoalObjective>(&event.change);
    if (objective == nullptr) return false;
    const std::optional<std::string> stored =
        store.get_app_state(std::string(persistence::store::kDismissedGoalPrefix) + std::string(chat_id));
    if (!stored) return false;
    const auto colon = stored->find(':');
    return colon != std::string::npos && std::string_view(*stored).substr(colon + 1) == objective->objective;
}

bool forget_held_goal(persistence::store::Store& store, std::string_view chat_id,
                      const std::optional<types::Goal>& current, const parsed::GoalEvent& event) {
    if (!current || !std::holds_alternative<parsed::GoalCleared>(event.change)) return false;
    const std::string key = std::string(kHeldGoalPrefix) + std::string(chat_id);
    const std::optional<std::string> held = store.get_app_state(key);
    if (!held || held->empty() || *held != goal_signature(*current)) return false;
    if (Status emptied = store.set_app_state(key, ""); !emptied)
        logging::warn(kLogTarget, "failed to forget a held goal: " + emptied.error());
    return true;
}

bool is_control_message(std::string_view text) {
    const std::string_view trimmed = utf8::trim_space(text);
    return trimmed == "Stop the current goal." || trimmed == "/goal clear" || trimmed == "/compact";
}

}  // namespace morvellan_server::orchestration::goal::state
