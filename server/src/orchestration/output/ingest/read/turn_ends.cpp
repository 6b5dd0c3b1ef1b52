#include "orchestration/output/ingest/read/turn_ends.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "orchestration/goal/run.h"
#include "orchestration/goal/state.h"
#include "orchestration/output/ingest/idle/idle.h"
#include "orchestration/output/ingest/read/reader.h"
#include "orchestration/output/ingest/tasks.h"
#include "orchestration/tasks/subagents.h"
#include "orchestration/turn/end/end.h"
#include "orchestration/turn/process/kill.h"
#include "orchestration/turn/process/stderr_tail.h"
#include "orchestration/turn/process/stdin_writer.h"
#include "provider/mcp/relay/relay.h"
#include "provider/turn/dispatch.h"
#include "system/time.h"

namespace morvellan_server::orchestration::output::ingest::read {
namespace {

namespace parsed = provider::parsed;
using types::GoalStatus;
using types::MessageStatus;

bool live_goal(const ReaderState& state) {
    return state.goal && (state.goal->status == GoalStatus::Active || state.goal->status == GoalStatus::Paused);
}

// The goal lives in the agent's session: a paused one is still the agent's.
bool session_goal(const AgentSession& session) {
    return provider::turn::traits(session.kind)->goal_rule == provider::turn::GoalRule::Session;
}

bool running_agent_task(const ReaderState& state) {
    return std::any_of(state.tasks.begin(), state.tasks.end(),
                       [](const auto& entry) { return entry.second.agent_reported && !entry.second.ended; });
}

// A turn that went well finishes at once where the kind says so, the process staying idle.
bool finishes_idle(const AgentSession& session, const ReaderState& state) {
    return provider::turn::traits(session.kind)->finishes_idle && !session.cancelled.load() && !state.first_error &&
           !live_goal(state);
}

// The kind's report ends the turn when the input has just closed and nothing of the turn goes on:
// no stop under way, no call left open and no session to run the turn again in.
// The turn ends at the report once the input is closed.
bool ends_once_closed(AgentSession& session, const ReaderState& state) {
    if (!provider::turn::traits(session.kind)->ends_at_turn_finished || session.cancelled.load() || state.session_lost)
        return false;
    return std::none_of(state.tasks.begin(), state.tasks.end(), [](const auto& entry) { return !entry.second.ended; });
}

bool ends_at_report(AgentSession& session, const ReaderState& state) {
    return ends_once_closed(session, state) && session.input_closed();
}

void finish_pending(AgentSession& session, ReaderState& state, bool interrupted, std::optional<std::string> error) {
    idle::finish_idle_turn(session, turn_of(session, state), state.replies, state.replies.size(), state.completed_upto,
                           state.buffers, interrupted, std::move(error));
}

// Calls that outlive the turn (Codex's open Shell and Agent calls) are shown as background tasks.
void announce_open_calls(AgentSession& session, ReaderState& state) {
    std::vector<tasks::subagents::EntryName> open = tasks::subagents::pending_entry_names(state.tasks);
    std::sort(open.begin(), open.end());
    for (const auto& [sequence, key] : open)
        if (auto event = announce_background_task(state.tasks, key, state.reply_id))
            emit_parent_event(session, state, std::move(*event));
}

}  // namespace

void settle_after_turn(AgentSession& session, ReaderState& state) {
    if (!state.between_turns) return;
    if (finishes_idle(session, state)) {
        if (state.completed_upto < state.replies.size()) finish_pending(session, state, false, std::nullopt);
        return;
    }
    if (running_agent_task(state)) return;
    idle::schedule_input_close(session, state.hold_input, state.agent_turns);
}

void handle_turn_finished(AgentSession& session, ReaderState& state) {
    const auto traits = provider::turn::traits(session.kind);
    auto& interrupts = *session.interrupts;
    if (session.cancelled.load() && interrupts.answered.load() < interrupts.requested.load()) {
        using provider::turn::InterruptEnd;
        if (traits->interrupt_end == InterruptEnd::FinishIdle && !live_goal(state)) {
            interrupts.answered.store(interrupts.requested.load());
            state.first_error.reset();
            finish_pending(session, state, true, std::nullopt);
        } else if (traits->interrupt_end == InterruptEnd::CloseInput) {
            session.close_input();
        } else {
            turn::process::terminate_tree(session.tree, session.exited);
        }
        state.between_turns = true;
        return;
    }

    if (traits->steering_continues) {
        if (session.drop_steering()) {
            // The agent goes on with the messages written while it ran.
            flush_buffers(session, state);
            for (std::size_t i = state.completed_upto; i < state.replies.size(); ++i)
                stream::emit_turn_event(turn_of(session, state),
                                        events::TurnCompleted{state.replies[i], MessageStatus::Complete, std::nullopt});
            state.completed_upto = state.replies.size();
            next_reply(session, state);
            state.between_turns = false;
            return;
        }
    }

    session.set_agent_turn(std::nullopt);
    const bool hold = state.first_error ? false : state.hold_input;
    if (traits->background_call) announce_open_calls(session, state);
    if (finishes_idle(session, state)) {
        finish_pending(session, state, false, std::nullopt);
        state.between_turns = true;
        return;
    }
    if (running_agent_task(state)) {
        if (traits->finishes_idle && !session.cancelled.load() && !live_goal(state)) {
            std::optional<std::string> error = std::move(state.first_error);
            state.first_error.reset();
            if (error) error = turn::process::agent_error_hint(std::move(*error), session.kind);
            finish_pending(session, state, false, std::move(error));
        }
    } else {
        // A process that closes on its own has its proxies ended first: Codex gives an MCP server
        // still running at its exit two seconds, which the chat's next message would wait out.
        std::function<void()> end_proxies;
        if (!hold && ends_once_closed(session, state))
            end_proxies = [&session] { provider::mcp::relay::end_chat_connections(session.chat_id); };
        idle::schedule_input_close(session, hold, state.agent_turns, end_proxies);
        if (!hold && ends_at_report(session, state)) {
            state.hold_input = hold;
            state.between_turns = true;
            end_at_report(session, state);
            return;
        }
    }
    state.hold_input = hold;
    state.between_turns = true;
}

void apply_goal_event(AgentSession& session, ReaderState& state, const parsed::GoalEvent& event) {
    if (session.cancelled.load()) return;
    if (std::holds_alternative<parsed::GoalAnswerEnded>(event.change)) {
        const bool checked = state.goal && (state.goal->status == GoalStatus::Active ||
                                            (state.goal->status == GoalStatus::Paused && session_goal(session)));
        if (!checked) return;
        flush_buffers(session, state);
        stream::emit_turn_event(turn_of(session, state), events::GoalChecking{state.reply_id});
        state.goal_checking_sent = true;
        return;
    }
    persistence::store::Store& store = session.store();
    if (goal::state::is_dismissed_event(store, session.chat_id, event) ||
        goal::state::forget_held_goal(store, session.chat_id, state.goal, event))
        return;
    std::optional<types::Goal> next = goal::state::next_goal(state.goal, event, system::time::now_ms());
    if (next != state.goal || std::holds_alternative<parsed::GoalCleared>(event.change)) {
        state.goal = next;
        flush_buffers(session, state);
        stream::emit_turn_event(turn_of(session, state), events::GoalUpdated{std::move(next)});
    }
    state.hold_input = state.goal && state.goal->status == GoalStatus::Active &&
                       provider::turn::traits(session.kind)->goal_holds_input;
    settle_after_turn(session, state);
}

std::optional<std::string> settle_goal(AgentSession& session, ReaderState& state, MessageStatus final_status) {
    if (session.turn_finished.load()) return std::nullopt;
    persistence::store::Store& store = session.store();
    const auto chat = store.find_thread(session.chat_id);
    if (!chat || !chat->goal) return std::nullopt;
    const types::Goal& goal = *chat->goal;
    const provider::turn::GoalRule rule = provider::turn::traits(session.kind)->goal_rule;
    const bool by_session = rule == provider::turn::GoalRule::Session;

    bool held = false;
    auto session_rule = [&] {
        if (final_status != MessageStatus::Complete) return GoalStatus::Paused;
        if (!state.session_id) return state.goal_checking_sent ? GoalStatus::Complete : GoalStatus::Paused;
        const GoalStatus verdict = goal::run::claude_goal_status(*state.session_id, goal.objective);
        if (verdict == GoalStatus::Paused && state.goal_checking_sent) {
            held = true;
            return GoalStatus::Complete;
        }
        return verdict;
    };
    GoalStatus status = goal.status;
    if (goal.status == GoalStatus::Active) {
        switch (rule) {
            case provider::turn::GoalRule::FinalStatus:
                status = final_status == MessageStatus::Complete ? GoalStatus::Complete : GoalStatus::Paused;
                break;
            case provider::turn::GoalRule::Session: status = session_rule(); break;
            case provider::turn::GoalRule::Pause: status = GoalStatus::Paused; break;
        }
    } else if (goal.status == GoalStatus::Paused && by_session) {
        status = session_rule();
    }
    if (held) goal::run::note_held_goal(store, session.chat_id, goal);

    std::optional<std::string> stop_text;
    const bool stopped = final_status == MessageStatus::Cancelled &&
                         (goal.status == GoalStatus::Active || (by_session && goal.status == GoalStatus::Paused)) &&
                         !chat->archivedAt;
    const bool wanted = stopped || status == GoalStatus::Complete || status == GoalStatus::Blocked;
    const bool unheld_end = !held && (status == GoalStatus::Complete || (by_session && status == GoalStatus::Blocked));
    if (state.session_id && wanted && !unheld_end) stop_text = turn::end::goal_stop_text(session.kind);

    if (status != goal.status) {
        types::Goal settled = goal;
        settled.status = status;
        stream::emit_turn_event(turn_of(session, state), events::GoalUpdated{std::move(settled)});
    }
    return stop_text;
}

}  // namespace morvellan_server::orchestration::output::ingest::read
