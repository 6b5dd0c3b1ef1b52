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

void show_turn_files(AgentSession& context, stream::TurnContext& turn) {
    auto current = changes::project_changes(context.cwd);
    if (!current) return;
    std::vector<std::string> paths = context.turn_files(*current);
    for (auto& path : paths) stream::emit_turn_event(turn, events::FileTouched{turn.reply_id, std::move(path)});
}

// The approvals the person never answered: their permission-hook calls stop waiting and are refused.
void refuse_waiting_approvals(AgentSession& context) {
    std::vector<std::string> ids;
    for (const auto& [id, pending] : context.take_pending_approvals()) ids.push_back(id);
    for (const auto& waiter : context.registry().take_hook_waiters(ids)) waiter->close();
}

}  // namespace

void finish_idle_turn(AgentSession& context, stream::TurnContext& turn, const std::vector<std::string>& replies,
                      std::size_t count, std::size_t& completed_upto, stream::ReplyBuffers& buffers, bool interrupted,
                      std::optional<std::string> error) {
    stream::flush_reasoning(turn, buffers);
    stream::flush_text(turn, buffers);
    show_turn_files(context, turn);

    count = std::min(count, replies.size());
    const std::size_t from = std::min(completed_upto, count);
    turn::end::record_turn_end(context, turn,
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
    refuse_waiting_approvals(context);
    if (interrupted) {
        const std::deque<InputMessage> steering = context.take_steering();
        turn::end::hold_steering(context, process::ids_of(steering));
        process::spawn_detached("turn-interrupt-hooks", [session = context.shared_from_this()] {
            turn::end::run_turn_hooks(session->store(), turn::end::HookEvent::Interrupt, session->chat_id, session->cwd,
                                      session->kind, MessageStatus::Cancelled);
        });
    }

    const std::deque<InputMessage> held = context.settle_idle(interrupted);
    turn::end::hold_steering(context, process::ids_of(held));
    if (!interrupted) turn::end::spawn_send_queued(context);
}

void schedule_input_close(AgentSession& context, bool hold, const AgentTurns& agent_turns,
                          const std::function<void()>& before_close) {
    if (!hold) {
        context.close_input_if_idle(before_close);
        return;
    }
    const std::uint64_t generation = agent_turns->fetch_add(1) + 1;
    process::spawn_detached("agent-input-close", [agent_turns, session = context.shared_from_this(), generation] {
        std::this_thread::sleep_for(process::timings().input_hold);
        if (agent_turns->load() == generation) session->close_input_if_idle();
    });
}

}  // namespace morvellan_server::orchestration::output::ingest::idle
