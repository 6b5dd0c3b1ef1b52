// The event sink the Server gets at start-up: each event may first become a desktop notification
// ("Task complete", "Goal complete"), then goes to the web view as "agent-event".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "events/event_sink.h"
#include "events/server_event.h"
#include "persistence/store/store.h"
#include "types/goal.h"

namespace morvellan::event_sink {

inline constexpr std::string_view kAgentEvent = "agent-event";

struct Notification {
    std::string title;
    std::string body;
    std::optional<std::string> icon;  // a PNG file
};

// What the sink needs of the application. The window shell supplies the real ones; every member
// may be called from any thread.
struct Shell {
    // The Server's store once the Server is managed state, null before.
    std::function<std::shared_ptr<const morvellan_server::persistence::store::Store>()> store;
    // The window "main" exists, is visible and has the focus.
    std::function<bool()> main_window_is_active;
    // The themed icon file for the settings' logo, written on each call; none on failure.
    std::function<std::optional<std::string>(const std::optional<std::string>& logo)> notification_icon;
    // Failures are the shell's to swallow.
    std::function<void(const Notification&)> show_notification;
    std::function<void(std::string_view event, std::string json)> emit;
};

// What the notifications remember between events, for as long as the sink lives. Locks are taken
// goal_just_completed's first, and only by notify_if_wanted.
struct NotificationState {
    std::mutex just_completed_lock;  // A
    std::set<std::string> goal_just_completed;
    std::mutex goal_status_lock;  // B
    std::map<std::string, morvellan_server::types::GoalStatus> goal_status;
};

// Shows "Goal complete" when a goal seen active or paused completes, else "Task complete" when a
// turn of a top-level chat ends well and nothing else of the chat is under way; never while the
// main window is active.
void notify_if_wanted(NotificationState& state, const Shell& shell,
                      const morvellan_server::events::AgentEventPayload& payload);

// notify_if_wanted with a fresh state of its own, then the payload emitted as "agent-event".
morvellan_server::events::EventSink make_event_sink(Shell shell);

}  // namespace morvellan::event_sink
