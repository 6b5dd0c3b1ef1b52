#include "orchestration/goal/stop.h"

#include <optional>
#include <string>

#include "events/server_event.h"
#include "orchestration/goal/state.h"
#include "orchestration/output/stream.h"
#include "provider/turn/dispatch.h"
#include "types/thread.h"

namespace morvellan_server::orchestration::goal::stop {

Status clear_goal(const GoalServices& services, std::string_view chat_id) {
    persistence::store::Store& store = services.store;
    const std::optional<types::Thread> chat = store.find_thread(chat_id);
    if (!chat) return {};
    if (turn::runner::is_turn_running(services.turns, chat_id)) return fail(std::string(kGoalStopWhileRunning));
    if (!chat->goal) return {};
    MV_TRY(store.dismiss_goal(chat_id, state::goal_signature(*chat->goal)));
    MV_TRY(store.set_app_state(std::string(state::kHeldGoalPrefix) + std::string(chat_id), ""));

    const auto traits = provider::turn::traits(chat->agent);
    // Where the agent reports the clear itself, that report is the chat's event.
    if (!(traits->reports_goal_cleared && chat->sessionId)) {
        output::stream::record_and_emit({store, services.events}, chat_id, events::GoalUpdated{std::nullopt});
        if (!chat->sessionId) return {};
    }
    return services.upward->send_as_person(chat_id, traits->goal_stop_text);
}

}  // namespace morvellan_server::orchestration::goal::stop
