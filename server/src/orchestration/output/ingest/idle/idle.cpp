#include "orchestration/output/ingest/idle/idle.h"

#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "orchestration/changes/change_tracker.h"
#include "orchestration/output/server_event.h"
#include "orchestration/turn/end/end.h"
#include "orchestration/turn/process/input_message.h"
#include "orchestration/turn/process/stdin_writer.h"
#include "orchestration/turn/process/threads.h"
#include "orchestration/turn/process/timings.h"
#include "server.h"

namespace morvellan_server::orchestration::output::ingest::idle {
namespace {

namespace process = turn::process;
using process::InputMessage;
using types::MessageStatus;

std::vector<std::string> ids_of(const std::deque<InputMessage>& messages) {
    std::vector<std::string> ids;
    ids.reserve(messages.size());
    for (const auto& message : messages) ids.push_back(message.id);
    return ids;
}

void show_turn_files(ReaderContext& context, stream::TurnContext& turn) {
    auto current = changes::project_changes(context.cwd);
    if (!current) return;
    std::vector<std::string> paths;
    {
        std::lock_guard lock(context.shared.changes->lock);
        paths = context.shared.changes->tracker->turn_changes(*current);
    }
    for (auto& path : paths) stream::emit_turn_event(turn, FileTouched{turn.reply_id, std::move(path)});
}

// The approvals the person never answered: their permission-hook calls return with a refusal.
void refuse_waiting_hooks(ReaderContext& context) {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(context.shared.approvals->lock);
        for (const auto& [id, request] : context.shared.approvals->value) ids.push_back(id);
        context.shared.approvals->value.clear();
    }
    std::vector<std::shared_ptr<system::channel::Channel<bool>>> answers;
    {
        auto& hook_answers = context.server->turns.hook_answers;
        std::lock_guard lock(hook_answers.lock);
        for (const auto& id : ids) {
            auto it = hook_answers.value.find(id);
            if (it == hook_answers.value.end()) continue;
            answers.push_back(std::move(it->second));
            hook_answers.value.erase(it);
        }
    }
    for (const auto& answer : answers) answer->send(false);
}

}  // namespace

void finish_idle_turn(ReaderContext& context, stream::TurnContext& turn, const std::vector<std::string>& replies,
                      std::size_t count, std::size_t& completed_upto, stream::ReplyBuffers& buffers, bool interrupted,
                      std::optional<std::string> error) {
    stream::flush_reasoning(turn, buffers);
    stream::flush_text(turn, buffers);
    show_turn_files(context, turn);

    count = std::min(count, replies.size());
    const std::size_t from = std::min(completed_upto, count);
    turn::end::record_turn_end(context, std::vector<std::string>(replies.begin() + static_cast<std::ptrdiff_t>(from),
                                                                 replies.begin() + static_cast<std::ptrdiff_t>(count)));
    for (std::size_t i = from; i < count; ++i) {
        const bool last = i + 1 == replies.size();
        if (!last) {
            stream::emit_turn_event(turn, TurnCompleted{replies[i], MessageStatus::Complete, std::nullopt});
        } else if (interrupted) {
            stream::emit_turn_event(turn, TurnCompleted{replies[i], MessageStatus::Cancelled, std::nullopt});
        } else {
            stream::emit_turn_event(
                turn, TurnCompleted{replies[i], error ? MessageStatus::Error : MessageStatus::Complete, error});
        }
    }
    completed_upto = count;

    Server& server = *context.server;
    if (interrupted) {
        refuse_waiting_hooks(context);
        std::deque<InputMessage> steering;
        {
            std::lock_guard lock(context.shared.steering->lock);
            steering.swap(context.shared.steering->items);
        }
        turn::end::hold_steering(context, ids_of(steering));
        process::spawn_detached("turn-interrupt-hooks",
                                [&server, chat_id = context.chat_id, cwd = context.cwd, kind = context.kind] {
                                    turn::end::run_turn_hooks(server, turn::end::HookEvent::Interrupt, chat_id, cwd,
                                                              kind, MessageStatus::Cancelled);
                                });
    }

    // `enqueue` checks `turn_finished` under the same `running` lock: a message it adds before
    // this is held below, one after it finds the agent idle.
    std::deque<InputMessage> held;
    {
        auto& turns = server.turns;
        std::lock_guard running(turns.running.lock);
        {
            std::lock_guard lock(context.shared.queued->lock);
            held.swap(context.shared.queued->items);
        }
        {
            std::lock_guard lock(turns.handed_over.lock);
            for (const auto& message : held)
                if (auto it = turns.handed_over.value.find(message.id); it != turns.handed_over.value.end())
                    turns.handed_over.value.erase(it);
        }
        {
            std::lock_guard lock(turns.hook_allowed.lock);
            turns.hook_allowed.value.erase(context.chat_id);
        }
        if (interrupted) context.shared.cancelled->store(false);
        context.shared.turn_finished->store(true);
    }
    turn::end::hold_steering(context, ids_of(held));
    if (!interrupted) turn::end::spawn_send_queued(server, context.chat_id);
}

void schedule_input_close(ReaderContext& context, bool hold, const AgentTurns& agent_turns) {
    if (!hold) {
        process::close_stdin_if_idle(*context.shared.stdin, *context.shared.steering);
        return;
    }
    const std::uint64_t generation = agent_turns->fetch_add(1) + 1;
    process::spawn_detached("agent-input-close", [agent_turns, stdin = context.shared.stdin,
                                                  steering = context.shared.steering, generation] {
        std::this_thread::sleep_for(process::timings().input_hold);
        if (agent_turns->load() == generation) process::close_stdin_if_idle(*stdin, *steering);
    });
}

}  // namespace morvellan_server::orchestration::output::ingest::idle
