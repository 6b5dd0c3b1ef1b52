#include "orchestration/output/ingest/idle/idle.h"

#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "events/server_event.h"
#include "orchestration/changes/change_tracker.h"
#include "orchestration/turn/end/end.h"
#include "orchestration/turn/process/input_message.h"
#include "orchestration/turn/process/stdin_writer.h"
#include "orchestration/turn/process/threads.h"
#include "orchestration/turn/process/timings.h"

namespace morvellan_server::orchestration::output::ingest::idle {
namespace {

namespace process = turn::process;
using process::InputMessage;
using types::MessageStatus;

void show_turn_files(AgentSession& session, stream::TurnContext& turn) {
    auto current = changes::project_changes(session.cwd);
    if (!current) return;
    std::vector<std::string> paths = session.turn_files(*current);
    for (auto& path : paths) stream::emit_turn_event(turn, events::FileTouched{turn.reply_id, std::move(path)});
}

// The approvals the person never answered: their permission-hook calls stop waiting and are refused.
void refuse_waiting_approvals(AgentSession& session) {
    std::vector<std::string> ids;
    for (const auto& [id, pending] : session.take_pending_approvals()) ids.push_back(id);
    for (const auto& waiter : session.registry().take_hook_waiters(ids)) waiter->close();
}

}  // namespace

void finish_idle_turn(AgentSession& session, stream::TurnContext& turn, const std::vector<std::string>& replies,
                      std::size_t count, std::size_t& completed_upto, stream::ReplyBuffers& buffers, bool interrupted,
                      std::optional<std::string> error) {
    stream::flush_reasoning(turn, buffers);
    stream::flush_text(turn, buffers);
    show_turn_files(session, turn);

    count = std::min(count, replies.size());
    const std::size_t from = std::min(completed_upto, count);
    turn::end::record_turn_end(session, turn,
                               std::vector<std::string>(replies.begin() + static_cast<std::ptrdiff_t>(from),
                                                        replies.begin() + static_cast<std::ptrdiff_t>(count)));
    for (std::size_t i = from; i < count; ++i) {
        const bool last = i + 1 == replies.size();
        if (!last) {
            stream::emit_turn_event(turn, events::TurnCompleted{replies[i], MessageStatus::Complete, std::nullopt});
        } else if (interrupted) {
            stream::emit_turn_event(turn, events::TurnCompleted{replies[i], MessageStatus::Cancelled, std::nullopt});
        } else {
            stream::emit_turn_event(
                turn, events::TurnCompleted{replies[i], error ? MessageStatus::Error : MessageStatus::Complete, error});
        }
    }
    completed_upto = count;

    // The finished turn's open cards are closed: their permission-hook calls return refused.
    refuse_waiting_approvals(session);
    if (interrupted) {
        const std::deque<InputMessage> steering = session.take_steering();
        turn::end::hold_steering(session, process::ids_of(steering));
        process::spawn_detached("turn-interrupt-hooks", [owner = session.shared_from_this()] {
            turn::end::run_turn_hooks(owner->store(), turn::end::HookEvent::Interrupt, owner->chat_id, owner->cwd,
                                      owner->kind, MessageStatus::Cancelled);
        });
    }

    const std::deque<InputMessage> held = session.settle_idle(interrupted);
    turn::end::hold_steering(session, process::ids_of(held));
    if (!interrupted) turn::end::spawn_send_queued(session);
}

void schedule_input_close(AgentSession& session, bool hold, const AgentTurns& agent_turns,
                          const std::function<void()>& before_close) {
    if (!hold) {
        session.close_input_if_idle(before_close);
        return;
    }
    const std::uint64_t generation = agent_turns->fetch_add(1) + 1;
    process::spawn_detached("agent-input-close", [agent_turns, owner = session.shared_from_this(), generation] {
        std::this_thread::sleep_for(process::timings().input_hold);
        if (agent_turns->load() == generation) owner->close_input_if_idle();
    });
}

}  // namespace morvellan_server::orchestration::output::ingest::idle
