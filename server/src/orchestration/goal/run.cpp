#include "orchestration/goal/run.h"

#include <string>

#include "logging/log.h"
#include "orchestration/goal/state.h"

namespace morvellan_server::orchestration::goal::run {

types::GoalStatus claude_goal_status(std::string_view, std::string_view) { return types::GoalStatus::Paused; }

void note_held_goal(persistence::store::Store& store, std::string_view chat_id, const types::Goal& goal) {
    if (Status noted = store.set_app_state(std::string(state::kHeldGoalPrefix) + std::string(chat_id),
                                           state::goal_signature(goal));
        !noted)
        logging::warn(kLogTarget, "failed to note a held goal: " + noted.error());
}

}  // namespace morvellan_server::orchestration::goal::run
