#include "orchestration/turn/end/end.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "logging/log.h"
#include "orchestration/output/server_event.h"
#include "orchestration/output/stream.h"
#include "orchestration/turn/process/input_message.h"
#include "orchestration/turn/process/threads.h"
#include "orchestration/turn/stand_ins.h"
#include "persistence/store/changes_turn.h"
#include "provider/turn/dispatch.h"
#include "server.h"

namespace morvellan_server::orchestration::turn::end {
namespace {

using output::MessageQueued;
using output::MessageRemoved;
using output::ServerEvent;
using output::TurnCompleted;
using output::TurnRecorded;
using process::InputMessage;

void publish(ReaderContext& context, ServerEvent event) {
    output::stream::EventTargets targets{*context.server->store, context.server->events};
    output::stream::TurnContext turn{targets, context.chat_id, context.reply_id, context.shared.changes};
    output::stream::emit_turn_event(turn, std::move(event));
}

void record(ReaderContext& context, ServerEvent event) {
    output::stream::EventTargets targets{*context.server->store, context.server->events};
    output::stream::record_and_emit(targets, context.chat_id, std::move(event));
}

std::vector<std::string> ids_of(const std::deque<InputMessage>& messages) {
    std::vector<std::string> ids;
    for (const auto& message : messages) ids.push_back(message.id);
    return ids;
}

// Settles the ending's process in the registry and takes the messages it leaves behind.
std::pair<std::deque<InputMessage>, std::deque<InputMessage>> release_process(ReaderContext& context) {
    auto& turns = context.server->turns;
    std::lock_guard running(turns.running.lock);
    auto entry = turns.running.value.find(context.chat_id);
    if (entry != turns.running.value.end() && entry->second->exited == context.shared.exited) {
        turns.running.value.erase(entry);
        std::lock_guard allowed(turns.hook_allowed.lock);
        turns.hook_allowed.value.erase(context.chat_id);
    }
    std::deque<InputMessage> steering;
    {
        std::lock_guard lock(context.shared.steering->lock);
        steering.swap(context.shared.steering->items);
    }
    std::deque<InputMessage> held;
    {
        std::lock_guard lock(context.shared.queued->lock);
        held.swap(context.shared.queued->items);
    }
    {
        std::lock_guard lock(turns.handed_over.lock);
        for (const auto& message : held) {
            auto it = turns.handed_over.value.find(message.id);
            if (it != turns.handed_over.value.end()) turns.handed_over.value.erase(it);
        }
    }
    return {std::move(steering), std::move(held)};
}

// Step 4: true when the rerun started and the ending is over.
bool rerun_in_new_session(ReaderContext& context) {
    if (Status dropped =
            context.server->store->update_thread(context.chat_id, persistence::store::changes::drop_lost_session());
        !dropped) {
        logging::warn(kLogTarget, "failed to drop a lost session: " + dropped.error());
        return false;
    }
    publish(context, MessageRemoved{context.reply_id});
    Status started = context.start_turn ? context.start_turn(context.request, true) : Status(fail("no turn starter"));
    if (started) return true;
    logging::warn(kLogTarget, "failed to rerun the turn in a new session: " + started.error());
    return false;
}

output::ingest::TurnRequest joined_request(const ReaderContext& context, const std::deque<InputMessage>& messages) {
    output::ingest::TurnRequest request;
    request.chat_id = context.chat_id;
    for (const auto& message : messages) {
        if (&message != &messages.front()) request.text += "\n\n";
        request.text += message.text;
        request.attachments.insert(request.attachments.end(), message.attachments.begin(), message.attachments.end());
        request.images.insert(request.images.end(), message.images.begin(), message.images.end());
    }
    return request;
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

void end_turn(ReaderContext& context, std::vector<std::string> replies, TurnEnding ending) {
    auto [steering, held] = release_process(context);
    hold_steering(context, ids_of(held));
    if (ending.cancelled) {
        hold_steering(context, ids_of(steering));
        steering.clear();
    }

    if (ending.session_lost && steering.empty()) {
        if (context.rerun) {
            // Once per user turn: a session lost again would loop for ever.
            ending.status = types::MessageStatus::Error;
            ending.error = std::string(kSessionLostAgain);
        } else if (rerun_in_new_session(context)) {
            return;
        }
    }

    record_turn_end(context, replies);
    if (!replies.empty()) {
        for (std::size_t i = 0; i + 1 < replies.size(); ++i)
            publish(context, TurnCompleted{replies[i], types::MessageStatus::Complete, std::nullopt});
        publish(context, TurnCompleted{replies.back(), ending.status, ending.error});
        if (should_run_checks(*context.server->store, context.chat_id, replies.back(), ending.status))
            start_after_turn_checks(*context.server, context.chat_id, replies.back());
    }

    {
        Server* server = context.server;
        const HookEvent event = ending.cancelled ? HookEvent::Interrupt : HookEvent::Stop;
        process::spawn_detached("turn-end-hooks", [server, event, chat_id = context.chat_id, cwd = context.cwd,
                                                   kind = context.kind, status = ending.status] {
            run_turn_hooks(*server, event, chat_id, cwd, kind, status);
            run_turn_hooks(*server, HookEvent::SessionEnd, chat_id, cwd, kind, status);
        });
    }

    if (ending.goal_stop_text) {
        Status sent = context.server->seams.send_message(*context.server, context.chat_id, *ending.goal_stop_text);
        if (sent) {
            for (auto& message : steering)
                (void)context.server->seams.enqueue(*context.server, context.chat_id, message);
            return;
        }
        logging::warn(kLogTarget, "failed to clear the goal in the agent's session: " + sent.error());
    }

    if (!steering.empty()) {
        for (const auto& message : steering) record(context, MessageQueued{message.id, false});
        Status started = context.start_turn ? context.start_turn(joined_request(context, steering), false)
                                            : Status(fail("no turn starter"));
        if (!started) logging::warn(kLogTarget, "failed to start the turn for queued messages: " + started.error());
    } else if (ending.status == types::MessageStatus::Complete && !ending.cancelled &&
               context.request.text != goal_stop_text(context.kind)) {
        spawn_send_queued(*context.server, context.chat_id);
    }
}

void hold_steering(ReaderContext& context, const std::vector<std::string>& message_ids) {
    if (message_ids.empty()) return;
    if (Status saved = context.server->store->update_thread(context.chat_id,
                                                            persistence::store::changes::hold_steering(message_ids));
        !saved) {
        logging::warn(kLogTarget, "failed to hold the unanswered steering messages: " + saved.error());
        return;
    }
    {
        auto& handed_over = context.server->turns.handed_over;
        std::lock_guard lock(handed_over.lock);
        for (const auto& id : message_ids)
            if (auto it = handed_over.value.find(id); it != handed_over.value.end()) handed_over.value.erase(it);
    }
    for (const auto& id : message_ids) record(context, MessageQueued{id, true});
}

void record_turn_end(ReaderContext& context, const std::vector<std::string>& replies) {
    if (replies.empty()) return;
    auto chat = context.server->store->find_thread(context.chat_id);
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
    auto trees = stand_ins::snapshot_turn_end(context.cwd, context.chat_id, *user, replies);
    if (!trees) return;
    for (const auto& reply : replies) publish(context, TurnRecorded{reply, *trees});
}

void run_turn_hooks(Server& server, HookEvent event, std::string_view chat_id, const std::filesystem::path& cwd,
                    types::AgentKind kind, std::optional<types::MessageStatus> status) {
    const std::string_view name = hook_event_name(event);
    const std::string status_text = status ? std::string(types::text(*status)) : std::string();
    for (const auto& failure : server.seams.plugin_hooks(chat_id, cwd, types::text(kind), status_text, name))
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

void start_after_turn_checks(Server& server, std::string_view chat_id, std::string_view reply_id) {
    auto chat = server.store->find_thread(chat_id);
    if (!chat || !chat->projectId) return;
    const auto checks = server.store->read_settings().checks;
    auto entry = checks.projects.find(*chat->projectId);
    if (!(entry != checks.projects.end() ? entry->second : checks.afterEveryTask)) return;
    process::spawn_detached("turn-checks", [chat = std::string(chat_id), reply = std::string(reply_id)] {
        stand_ins::run_checks(chat, reply);
    });
}

void spawn_send_queued(Server& server, std::string_view chat_id) {
    process::spawn_detached(
        "send-queued", [&server, chat = std::string(chat_id)] { server.seams.send_queued_messages(server, chat); });
}

}  // namespace morvellan_server::orchestration::turn::end
