#include "orchestration/turn/runner/session.h"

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
    std::optional<std::string> turn_id = agent_turn();
    return provider::turn::send_input(kind, {.text = message.text,
                                             .attachments = message.attachments,
                                             .images = message.images,
                                             .agent_thread_id = session_id,
                                             .agent_turn_id = std::move(turn_id)});
}

bool AgentSession::record_and_write(const InputMessage& message, const std::string& line) {
    steering_.push_back(message);
    if (process::write_line(stdin_.writer, line)) return true;
    steering_.remove_last(message.id);
    return false;
}

DeliveryOutcome AgentSession::deliver(const MapLock&, const InputMessage& message,
                                      const std::optional<std::string>& session_id) {
    InputMessage input = message;
    registry().hand_over(input.id);
    if (!cancelled.load()) {
        const std::optional<std::string> line = steering_line(input, session_id);
        std::lock_guard stdin_lock(stdin_.lock);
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
    queued_.push_back(std::move(input));
    return DeliveryOutcome::Queued;
}

Result<bool> AgentSession::enqueue(const MapLock&, const InputMessage& message) {
    if (turn_finished.load()) return false;
    if (!queued_.push_if_empty(message, [&] { registry().hand_over(message.id); }))
        return fail(std::string(kOneQueued));
    return true;
}

bool AgentSession::take_queued(const MapLock&, std::string_view message_id) {
    if (!queued_.remove(message_id)) return false;
    registry().take_back({std::string(message_id)});
    return true;
}

bool AgentSession::update_queued(const MapLock&, std::string_view message_id, const std::string& text,
                                 const std::vector<types::Attachment>& attachments,
                                 const std::vector<provider::api::ImageIn>& images) {
    return queued_.update(message_id, text, attachments, images);
}

bool AgentSession::steer_queued(const MapLock&, std::string_view message_id,
                                const std::optional<std::string>& session_id) {
    // Under `queued`: a message that cannot be written stays in its place.
    return queued_.send_out(message_id, [&](const InputMessage& input) {
        if (cancelled.load()) return false;
        const std::optional<std::string> line = steering_line(input, session_id);
        std::lock_guard stdin_lock(stdin_.lock);
        return line && record_and_write(input, *line);
    });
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

bool AgentSession::holds_message(const MapLock&, std::string_view message_id) { return queued_.contains(message_id); }

void AgentSession::refresh_change_baseline(const ProjectChanges& read_changes) {
    auto current = read_changes(cwd);
    const std::vector<changes::FileChange> baseline =
        current ? std::move(current).value() : std::vector<changes::FileChange>();
    changes_.restart(baseline, [this] { return !turn_finished.load(); });
}

std::deque<InputMessage> AgentSession::take_all_queued() {
    std::deque<InputMessage> held = queued_.take_all();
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
    released.steering = steering_.take_all();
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

void AgentSession::open_input(process::StdinWriter writer) {
    std::lock_guard lock(stdin_.lock);
    stdin_.writer = std::move(writer);
}

bool AgentSession::send_line(std::string_view line) { return process::send_line(stdin_, line); }

void AgentSession::close_input() {
    std::unique_ptr<process::LineSender> sender;
    {
        std::lock_guard lock(stdin_.lock);
        sender = std::move(stdin_.writer.sender);
    }
    // Let go with no lock held: the writer thread finishes the lines it has, then closes the pipe.
}

bool AgentSession::input_closed() {
    std::lock_guard lock(stdin_.lock);
    return stdin_.writer.sender == nullptr;
}

void AgentSession::close_input_if_idle(const std::function<void()>& before) {
    process::close_stdin_if_idle(stdin_, steering_, before);
}

std::optional<std::string> AgentSession::agent_turn() {
    std::lock_guard lock(agent_turn_id_.lock);
    return agent_turn_id_.value;
}

void AgentSession::set_agent_turn(std::optional<std::string> id) {
    std::lock_guard lock(agent_turn_id_.lock);
    agent_turn_id_.value = std::move(id);
}

void AgentSession::steering_answered() { steering_.pop_front(); }

std::optional<InputMessage> AgentSession::take_oldest_steering() { return steering_.take_front(); }

std::deque<InputMessage> AgentSession::take_steering() { return steering_.take_all(); }

bool AgentSession::drop_steering() { return steering_.clear(); }

void AgentSession::hold(InputMessage message) { queued_.push_back(std::move(message)); }

void AgentSession::add_pending_approval(std::string approval_id, PendingApproval pending) {
    pending_approvals_.add(std::move(approval_id), std::move(pending));
}

std::optional<PendingApproval> AgentSession::take_pending_approval(std::string_view approval_id) {
    return pending_approvals_.take(approval_id);
}

ApprovalMap AgentSession::take_pending_approvals() { return pending_approvals_.take_all(); }

ApprovalMap AgentSession::pending_approvals() { return pending_approvals_.copy(); }

void AgentSession::note_task(std::string task_id, std::string tool_id) {
    std::lock_guard lock(task_info_.lock);
    task_info_.value.insert_or_assign(std::move(task_id), std::move(tool_id));
}

std::optional<std::string> AgentSession::task_of_tool(std::string_view tool_id) {
    std::lock_guard lock(task_info_.lock);
    for (const auto& [task_id, tool] : task_info_.value) {
        if (tool == tool_id) return task_id;
    }
    return std::nullopt;
}

std::future<void> AgentSession::await_control_request(std::string request_id) {
    return control_requests_.await(std::move(request_id));
}

void AgentSession::drop_control_request(std::string_view request_id) { control_requests_.drop(request_id); }

void AgentSession::answer_control_request(std::string_view request_id) { control_requests_.answer(request_id); }

void AgentSession::set_tracker(std::unique_ptr<changes::ChangeTracker> tracker) {
    changes_.replace(std::move(tracker));
}

std::vector<std::string> AgentSession::turn_files(const std::vector<changes::FileChange>& current) {
    return changes_.turn_changes(current);
}

}  // namespace morvellan_server::orchestration::turn::runner
