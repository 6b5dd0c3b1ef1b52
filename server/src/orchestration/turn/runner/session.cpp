#include "orchestration/turn/runner/session.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "orchestration/turn/process/threads.h"
#include "provider/turn/dispatch.h"

namespace morvellan_server::orchestration::turn::runner {

AgentSession::AgentSession(SessionStart start, SessionServices services)
    : chat_id(std::move(start.chat_id)),
      cwd(std::move(start.cwd)),
      kind(start.kind),
      scope(std::move(start.scope)),
      pid(start.pid),
      tree(std::move(start.tree)),
      request(std::move(start.request)),
      launch(std::move(start.launch)),
      rerun(start.rerun),
      exited(std::move(start.exited)),
      services_(std::move(services)) {}

Status AgentSession::start_next(TurnRequest next, bool next_rerun) const {
    if (!services_.start_turn) return fail("no turn starter");
    return services_.start_turn(std::move(next), next_rerun);
}

std::optional<std::string> AgentSession::steering_line(const InputMessage& message,
                                                       const std::optional<std::string>& session_id) {
    std::optional<std::string> turn_id;
    {
        std::lock_guard lock(agent_turn_id.lock);
        turn_id = agent_turn_id.value;
    }
    return provider::turn::send_input(kind, {.text = message.text,
                                             .attachments = message.attachments,
                                             .images = message.images,
                                             .agent_thread_id = session_id,
                                             .agent_turn_id = std::move(turn_id)});
}

bool AgentSession::record_and_write(const InputMessage& message, const std::string& line) {
    {
        std::lock_guard lock(steering.lock);
        steering.items.push_back(message);
    }
    if (process::write_line(stdin.writer, line)) return true;
    std::lock_guard lock(steering.lock);
    auto& items = steering.items;
    auto it = std::find_if(items.rbegin(), items.rend(), [&](const InputMessage& m) { return m.id == message.id; });
    if (it != items.rend()) items.erase(std::next(it).base());
    return false;
}

DeliveryOutcome AgentSession::deliver(const MapLock&, const InputMessage& message,
                                      const std::optional<std::string>& session_id) {
    InputMessage input = message;
    registry().hand_over(input.id);
    if (!cancelled.load()) {
        const std::optional<std::string> line = steering_line(input, session_id);
        std::lock_guard stdin_lock(stdin.lock);
        if (turn_finished.load()) {
            if (retire_after_turn.load() || !line) {
                registry().take_back({input.id});
                return DeliveryOutcome::NoLiveAgent;
            }
            // Recorded before it is written: the reader opens the next reply on the agent's first
            // line, which may come before this thread runs again.
            turn_finished.store(false);
            if (!record_and_write(input, *line)) {
                turn_finished.store(true);
                registry().take_back({input.id});
                return DeliveryOutcome::NoLiveAgent;
            }
            return DeliveryOutcome::SentToIdleAgent;
        }
        if (line && record_and_write(input, *line)) return DeliveryOutcome::Steered;
    }
    // Held behind the reply; `stdin` is let go first, since `queued` ranks before it.
    std::lock_guard lock(queued.lock);
    queued.items.push_back(std::move(input));
    return DeliveryOutcome::Queued;
}

Result<bool> AgentSession::enqueue(const MapLock&, const InputMessage& message) {
    if (turn_finished.load()) return false;
    std::lock_guard lock(queued.lock);
    if (!queued.items.empty()) return fail(std::string(kOneQueued));
    registry().hand_over(message.id);
    queued.items.push_back(message);
    return true;
}

bool AgentSession::take_queued(const MapLock&, std::string_view message_id) {
    std::lock_guard lock(queued.lock);
    auto& items = queued.items;
    auto it = std::find_if(items.begin(), items.end(), [&](const InputMessage& m) { return m.id == message_id; });
    if (it == items.end()) return false;
    items.erase(it);
    registry().take_back({std::string(message_id)});
    return true;
}

bool AgentSession::update_queued(const MapLock&, std::string_view message_id, const std::string& text,
                                 const std::vector<types::Attachment>& attachments,
                                 const std::vector<provider::api::ImageIn>& images) {
    std::lock_guard lock(queued.lock);
    for (auto& item : queued.items) {
        if (item.id != message_id) continue;
        item.text = text;
        item.attachments = attachments;
        item.images = images;
        return true;
    }
    return false;
}

bool AgentSession::steer_queued(const MapLock&, std::string_view message_id,
                                const std::optional<std::string>& session_id) {
    std::lock_guard queued_lock(queued.lock);
    auto& items = queued.items;
    auto it = std::find_if(items.begin(), items.end(), [&](const InputMessage& m) { return m.id == message_id; });
    if (it == items.end() || cancelled.load()) return false;
    const auto position = std::distance(items.begin(), it);
    InputMessage input = std::move(*it);
    items.erase(it);
    const std::optional<std::string> line = steering_line(input, session_id);
    std::lock_guard stdin_lock(stdin.lock);
    if (line && record_and_write(input, *line)) return true;
    items.insert(items.begin() + position, std::move(input));
    return false;
}

std::shared_ptr<AgentSession> AgentSession::retire(const MapLock& map) {
    if (!turn_finished.load()) {
        retire_after_turn.store(true);
        return nullptr;
    }
    // A closing agent stays in the map until its reader lets go, so the chat's next start waits for it.
    std::shared_ptr<AgentSession> retired = closing.load() ? nullptr : registry().remove(map, chat_id);
    cancelled.store(true);
    process::spawn_detached("agent-retire",
                            [tree = tree, exited = exited, scope = scope, scopes = &registry().scopes()]() mutable {
                                process::end_agent_process(tree, std::move(exited), scope, *scopes);
                            });
    return retired;
}

bool AgentSession::holds_message(const MapLock&, std::string_view message_id) {
    std::lock_guard lock(queued.lock);
    for (const auto& message : queued.items) {
        if (message.id == message_id) return true;
    }
    return false;
}

void AgentSession::refresh_change_baseline(const ProjectChanges& read_changes) {
    auto current = read_changes(cwd);
    const std::vector<changes::FileChange> baseline =
        current ? std::move(current).value() : std::vector<changes::FileChange>();
    std::lock_guard lock(changes.lock);
    if (!turn_finished.load()) return;
    changes.tracker = std::make_unique<changes::ChangeTracker>();
    changes.tracker->turn_changes(baseline);
}

std::deque<InputMessage> AgentSession::take_all_queued() {
    std::deque<InputMessage> held;
    {
        std::lock_guard lock(queued.lock);
        held.swap(queued.items);
    }
    registry().take_back(process::ids_of(held));
    return held;
}

std::deque<InputMessage> AgentSession::settle_idle(bool interrupted) {
    // `enqueue` checks `turn_finished` under the same map lock: a message it adds before this is
    // held here, one after it finds the agent idle.
    std::shared_ptr<AgentSession> retired;  // let go after the lock
    const MapLock map = registry().lock_map();
    std::deque<InputMessage> held = take_all_queued();
    registry().forget_hook_allowed(chat_id);
    if (interrupted) cancelled.store(false);
    turn_finished.store(true);
    // A retirement asked for while the turn ran (between its last event and this) ends the agent
    // now: nothing else would, and it would sit idle until the next message.
    if (retire_after_turn.load() && registry().find(map, chat_id) == this) retired = retire(map);
    return held;
}

Released AgentSession::release(bool process_closing) {
    Released released;
    std::shared_ptr<AgentSession> own;  // let go after the lock
    const MapLock map = registry().lock_map();
    if (registry().find(map, chat_id) == this) {
        if (!process_closing) own = registry().remove(map, chat_id);
        registry().forget_hook_allowed(chat_id);
    }
    if (process_closing) {
        // `deliver` reads these under the same map lock: a message after this starts a turn.
        closing.store(true);
        retire_after_turn.store(true);
        turn_finished.store(true);
    }
    {
        std::lock_guard lock(steering.lock);
        released.steering.swap(steering.items);
    }
    released.held = take_all_queued();
    if (!process_closing) tree = {};
    return released;
}

void AgentSession::leave() {
    std::shared_ptr<AgentSession> own;  // let go after the lock
    const MapLock map = registry().lock_map();
    if (registry().find(map, chat_id) == this) own = registry().remove(map, chat_id);
    tree = {};
}

}  // namespace morvellan_server::orchestration::turn::runner
