#include "event_sink/event_sink.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>

#include "json/codec.h"
#include "orchestration/goal/state.h"
#include "types/message.h"
#include "types/thread.h"

namespace morvellan::event_sink {

namespace events = morvellan_server::events;
namespace types = morvellan_server::types;

namespace {

void show(const Shell& shell, Notification notification, const morvellan_server::persistence::store::Store& store) {
    if (shell.main_window_is_active && shell.main_window_is_active()) return;
    if (shell.notification_icon) notification.icon = shell.notification_icon(store.read_settings().logo);
    if (shell.show_notification) shell.show_notification(notification);
}

std::optional<Notification> on_goal(NotificationState& state, const std::string& chat, const events::GoalUpdated& event,
                                    bool goal_complete) {
    std::lock_guard b(state.goal_status_lock);
    if (!event.goal) {
        state.goal_status.erase(chat);
        return std::nullopt;
    }
    std::optional<types::GoalStatus> before;
    auto [at, inserted] = state.goal_status.try_emplace(chat, event.goal->status);
    if (!inserted) {
        before = at->second;
        at->second = event.goal->status;
    }
    // A first goalUpdated of a chat never notifies, whatever it says.
    if (event.goal->status != types::GoalStatus::Complete ||
        (before != types::GoalStatus::Active && before != types::GoalStatus::Paused)) {
        return std::nullopt;
    }
    state.goal_just_completed.insert(chat);
    if (!goal_complete) return std::nullopt;
    return Notification{"Goal complete", event.goal->objective, std::nullopt};
}

std::optional<Notification> on_turn(NotificationState& state, const std::string& chat,
                                    const morvellan_server::persistence::store::Store& store, bool task_complete) {
    // The goal's notification stands for the turn that completed it.
    if (state.goal_just_completed.erase(chat) > 0) return std::nullopt;
    if (!task_complete) return std::nullopt;
    const auto thread = store.find_thread(chat);
    if (!thread) return std::nullopt;
    const auto& messages = thread->messages;
    const bool streaming = std::any_of(messages.begin(), messages.end(),
                                       [](const auto& m) { return m.status == types::MessageStatus::Streaming; });
    const auto rend = std::make_reverse_iterator(messages.begin());
    const auto last_user = std::find_if(std::make_reverse_iterator(messages.end()), rend,
                                        [](const auto& m) { return m.role == types::Role::User; });
    if (thread->parent || streaming || thread->archivedAt ||
        (last_user != rend && morvellan_server::orchestration::goal::state::is_control_message(last_user->text)) ||
        (thread->goal && thread->goal->status == types::GoalStatus::Active)) {
        return std::nullopt;
    }
    return Notification{"Task complete", thread->title, std::nullopt};
}

}  // namespace

void notify_if_wanted(NotificationState& state, const Shell& shell, const events::AgentEventPayload& payload) {
    // The most frequent kinds leave before any read or lock.
    if (std::holds_alternative<events::TextDelta>(payload.event) ||
        std::holds_alternative<events::Thinking>(payload.event)) {
        return;
    }
    const auto* goal = std::get_if<events::GoalUpdated>(&payload.event);
    const auto* turn = std::get_if<events::TurnCompleted>(&payload.event);
    if (goal == nullptr && (turn == nullptr || turn->status != types::MessageStatus::Complete)) return;
    const auto store = shell.store ? shell.store() : nullptr;
    if (!store) return;
    const auto settings = store->read_settings().notifications;

    std::optional<Notification> notification;
    {
        std::lock_guard a(state.just_completed_lock);
        notification = goal != nullptr ? on_goal(state, payload.threadId, *goal, settings.goalComplete)
                                       : on_turn(state, payload.threadId, *store, settings.taskComplete);
    }
    if (notification) show(shell, std::move(*notification), *store);
}

events::EventSink make_event_sink(Shell shell) {
    auto state = std::make_shared<NotificationState>();
    auto held = std::make_shared<const Shell>(std::move(shell));
    return [state, held](events::AgentEventPayload payload) {
        notify_if_wanted(*state, *held, payload);
        if (held->emit) held->emit(kAgentEvent, morvellan_server::json::to_text(payload));
    };
}

}  // namespace morvellan::event_sink
