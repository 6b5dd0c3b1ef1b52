#include "orchestration/turn/end/end.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "checks/after_turn/after_turn.h"
#include "events/server_event.h"
#include "logging/log.h"
#include "orchestration/changes/checkpoint.h"
#include "orchestration/output/stream.h"
#include "orchestration/turn/process/input_message.h"
#include "orchestration/turn/process/threads.h"
#include "orchestration/turn/runner/deliver.h"
#include "persistence/store/changes_turn.h"
#include "plugins/turn_hooks.h"
#include "provider/turn/dispatch.h"

namespace morvellan_server::orchestration::turn::end {
namespace {

using events::MessageQueued;
using events::MessageRemoved;
using events::ServerEvent;
using events::TurnCompleted;
using events::TurnRecorded;
using process::InputMessage;

void record(AgentSession& session, ServerEvent event) {
    output::stream::EventTargets targets{session.store(), session.events()};
    output::stream::record_and_emit(targets, session.chat_id, std::move(event));
}

// The agent lost its session: the chat forgets it and the turn runs again in a new one. True when
// the rerun started and this ending is over.
bool rerun_in_new_session(AgentSession& session, output::stream::TurnContext& turn) {
    if (Status dropped =
            session.store().update_thread(session.chat_id, persistence::store::changes::drop_lost_session());
        !dropped) {
        logging::warn(kLogTarget, "failed to drop a lost session: " + dropped.error());
        return false;
    }
    output::stream::emit_turn_event(turn, MessageRemoved{turn.reply_id});
    Status started = session.start_next(session.request, true);
    if (started) return true;
    logging::warn(kLogTarget, "failed to rerun the turn in a new session: " + started.error());
    return false;
}

runner::TurnRequest joined_request(const AgentSession& session, const std::deque<InputMessage>& messages) {
    runner::TurnRequest request;
    request.chat_id = session.chat_id;
    for (const auto& message : messages) {
        if (&message != &messages.front()) request.text += "\n\n";
        request.text += message.text;
        request.attachments.insert(request.attachments.end(), message.attachments.begin(), message.attachments.end());
        request.images.insert(request.images.end(), message.images.begin(), message.images.end());
    }
    return request;
}

// After the turn's end: the goal's stop, the unanswered steering messages, or the chat's queued
// message.
void follow_up(AgentSession& session, const std::deque<InputMessage>& steering, const TurnEnding& ending) {
    if (ending.goal_stop_text) {
        Status sent = session.upward()->send_as_person(session.chat_id, *ending.goal_stop_text);
        if (sent) {
            for (const auto& message : steering) (void)runner::enqueue(session.registry(), session.chat_id, message);
            return;
        }
        logging::warn(kLogTarget, "failed to clear the goal in the agent's session: " + sent.error());
    }

    if (!steering.empty()) {
        for (const auto& message : steering) record(session, MessageQueued{message.id, false});
        Status started = session.start_next(joined_request(session, steering), false);
        if (!started) logging::warn(kLogTarget, "failed to start the turn for queued messages: " + started.error());
    } else if (ending.status == types::MessageStatus::Complete && !ending.cancelled &&
               session.request.text != goal_stop_text(session.kind)) {
        spawn_send_queued(session);
    }
}

}  // namespace

std::string_view hook_event_name(HookEvent event) {
    switch (event) {
        case HookEvent::UserPromptSubmit: return "userPromptSubmit";
        case HookEvent::Stop: return "stop";
        case HookEvent::Interrupt: return "interrupt";
        case HookEvent::SessionEnd: return "sessionEnd";
    }
    return "";
}

std::string goal_stop_text(types::AgentKind kind) { return provider::turn::traits(kind)->goal_stop_text; }

void end_turn(AgentSession& session, std::string_view reply_id, std::vector<std::string> replies, TurnEnding ending) {
    output::stream::EventTargets targets{session.store(), session.events()};
    output::stream::TurnContext turn{targets, session.chat_id, std::string(reply_id), session.shared_changes()};
    auto [steering, held] = session.release(ending.process_closing);
    hold_steering(session, process::ids_of(held));
    if (ending.cancelled) {
        hold_steering(session, process::ids_of(steering));
        steering.clear();
    }

    if (ending.session_lost && steering.empty()) {
        if (session.rerun) {
            // Once per user turn: a session lost again would loop for ever.
            ending.status = types::MessageStatus::Error;
            ending.error = std::string(kSessionLostAgain);
        } else if (rerun_in_new_session(session, turn)) {
            return;
        }
    }

    record_turn_end(session, turn, replies);
    if (!replies.empty()) {
        for (std::size_t i = 0; i + 1 < replies.size(); ++i)
            output::stream::emit_turn_event(turn,
                                            TurnCompleted{replies[i], types::MessageStatus::Complete, std::nullopt});
        output::stream::emit_turn_event(turn, TurnCompleted{replies.back(), ending.status, ending.error});
        if (should_run_checks(session.store(), session.chat_id, replies.back(), ending.status))
            run_after_turn_checks(session, replies.back());
    }

    {
        const HookEvent event = ending.cancelled ? HookEvent::Interrupt : HookEvent::Stop;
        process::spawn_detached("turn-end-hooks", [owner = session.shared_from_this(), event, status = ending.status] {
            const auto& store = owner->store();
            run_turn_hooks(store, event, owner->chat_id, owner->cwd, owner->kind, status);
            run_turn_hooks(store, HookEvent::SessionEnd, owner->chat_id, owner->cwd, owner->kind, status);
        });
    }

    if (ending.process_closing && (ending.goal_stop_text || !steering.empty())) {
        // The next turn's start waits for this process, which the caller is still reading.
        process::spawn_detached("turn-follow-up",
                                [owner = session.shared_from_this(), steering = std::move(steering),
                                 ending = std::move(ending)] { follow_up(*owner, steering, ending); });
        return;
    }
    follow_up(session, steering, ending);
}

void hold_steering(AgentSession& session, const std::vector<std::string>& message_ids) {
    if (message_ids.empty()) return;
    if (Status saved =
            session.store().update_thread(session.chat_id, persistence::store::changes::hold_steering(message_ids));
        !saved) {
        logging::warn(kLogTarget, "failed to hold the unanswered steering messages: " + saved.error());
        return;
    }
    session.registry().take_back(message_ids);
    for (const auto& id : message_ids) record(session, MessageQueued{id, true});
}

void record_turn_end(AgentSession& session, output::stream::TurnContext& turn,
                     const std::vector<std::string>& replies) {
    if (replies.empty()) return;
    auto chat = session.store().find_thread(session.chat_id);
    if (!chat || !chat->projectId) return;
    const auto& messages = chat->messages;
    std::size_t at = messages.size();
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (messages[i].id == replies.front()) {
            at = i;
            break;
        }
    if (at == messages.size() || at == 0) return;
    std::optional<std::string> user;
    for (std::size_t i = at; i-- > 0;)
        if (messages[i].role == types::Role::User) {
            user = messages[i].id;
            break;
        }
    if (!user) return;
    auto trees = changes::checkpoint::snapshot_turn_end(session.cwd, session.chat_id, *user, replies);
    if (!trees) return;
    for (const auto& reply : replies) output::stream::emit_turn_event(turn, TurnRecorded{reply, *trees});
}

void run_turn_hooks(const persistence::store::Store& store, HookEvent event, std::string_view chat_id,
                    const std::filesystem::path& cwd, types::AgentKind kind,
                    std::optional<types::MessageStatus> status) {
    const std::string_view name = hook_event_name(event);
    plugins::turn_hooks::TurnHookRequest request{std::string(chat_id), cwd, std::string(types::text(kind)),
                                                 status ? std::string(types::text(*status)) : std::string(),
                                                 std::string(name)};
    for (const auto& failure : plugins::turn_hooks::run_turn_hooks(store.read_settings(), request))
        logging::warn(kLogTarget, "plugin hook " + std::string(name) + " " + failure);
}

bool should_run_checks(const persistence::store::Store& store, std::string_view chat_id, std::string_view reply_id,
                       types::MessageStatus status) {
    if (status != types::MessageStatus::Complete) return false;
    auto chat = store.find_thread(chat_id);
    if (!chat || !chat->projectId || chat->parent) return false;
    for (const auto& message : chat->messages)
        if (message.id == reply_id) return !message.files.empty();
    return false;
}

void run_after_turn_checks(AgentSession& session, std::string_view reply_id) {
    const auto& store = session.store();
    auto project_id = checks::after_turn::chat_project_id(store, session.chat_id);
    if (!project_id || !checks::after_turn::checks_on(store.read_settings().checks, *project_id)) return;
    auto guard = checks::after_turn::claim_running(reply_id);
    if (!guard) return;
    checks::after_turn::CheckThread request{session.shared_from_this(),
                                            session.store(),
                                            output::stream::recorder({session.store(), session.events()}),
                                            session.chat_id,
                                            std::string(reply_id),
                                            false};
    checks::after_turn::start_project_checks(std::move(request), std::move(*guard), [](std::function<void()> body) {
        return process::start_detached("turn-checks", std::move(body));
    });
}

void spawn_send_queued(AgentSession& session) {
    process::spawn_detached("send-queued",
                            [upward = session.upward(), chat = session.chat_id] { upward->release_queued(chat); });
}

}  // namespace morvellan_server::orchestration::turn::end
