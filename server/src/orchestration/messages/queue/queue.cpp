#include "orchestration/messages/queue/queue.h"

#include <algorithm>
#include <utility>

#include "events/server_event.h"
#include "harness/agent/context/images.h"
#include "orchestration/changes/restore.h"
#include "orchestration/output/stream.h"
#include "orchestration/tasks/subagents.h"
#include "orchestration/turn/runner/deliver.h"
#include "orchestration/turn/runner/start.h"
#include "persistence/store/changes_messages.h"

namespace morvellan_server::orchestration::messages::queue {

namespace {

namespace changes = persistence::store::changes;

output::stream::EventTargets targets_of(const TurnServices& services) { return {services.store, services.events}; }

}  // namespace

std::string_view outcome_label(DeliveryOutcome outcome) {
    switch (outcome) {
        case DeliveryOutcome::Steered: return "steered into the running reply";
        case DeliveryOutcome::Queued: return "queued behind the running reply";
        case DeliveryOutcome::SentToIdleAgent: return "sent to the idle agent";
        case DeliveryOutcome::NoLiveAgent: break;
    }
    return "starting a reply";
}

DeliveryOutcome deliver_message(TurnRegistry& registry, std::string_view chat_id, const InputMessage& message,
                                const std::optional<std::string>& session_id,
                                const std::vector<std::string>& subagent_ids) {
    tasks::subagents::wait_for_subagents(registry, chat_id, subagent_ids);
    return registry.with_session(chat_id, [&](const turn::runner::MapLock& map, turn::runner::AgentSession* session) {
        return session ? session->deliver(map, message, session_id) : DeliveryOutcome::NoLiveAgent;
    });
}

bool steer_queued_input(TurnRegistry& registry, std::string_view chat_id, std::string_view message_id,
                        const std::optional<std::string>& session_id, const std::vector<std::string>& subagent_ids) {
    tasks::subagents::wait_for_subagents(registry, chat_id, subagent_ids);
    return turn::runner::steer_queued(registry, chat_id, message_id, session_id);
}

Status edit_queued(const TurnServices& services, std::string_view chat_id, std::string_view message_id,
                   std::string text, std::vector<types::Attachment> attachments) {
    auto images = MV_TRY(harness::agent::context::attachment_image(attachments));
    auto chat = services.store.find_thread(chat_id);
    if (!chat) return fail(std::string(kChatNotFound));
    auto stored = std::find_if(chat->messages.begin(), chat->messages.end(),
                               [&](const types::Message& m) { return m.id == message_id && m.queued; });
    if (stored == chat->messages.end()) return fail(std::string(kNoLongerQueued));
    if (turn::runner::is_turn_running(services.turns, chat_id) &&
        !queue::update_queued(services.turns, chat_id, message_id, text, attachments, images))
        return fail(std::string(kAlreadyPromoted));
    types::Message edited = *stored;
    edited.text = text;
    edited.attachments = attachments;
    MV_TRY(services.store.update_thread(
        chat_id, changes::edit_queued(std::string(message_id), std::move(text), std::move(attachments))));
    output::stream::record_and_emit(targets_of(services), chat_id, events::MessageEdited{std::move(edited)});
    return {};
}

Status remove_queued(const TurnServices& services, std::string_view chat_id, std::string_view message_id) {
    auto chat = services.store.find_thread(chat_id);
    if (!chat) return fail(std::string(kChatNotFound));
    auto stored = std::find_if(chat->messages.begin(), chat->messages.end(),
                               [&](const types::Message& m) { return m.id == message_id; });
    if (stored == chat->messages.end()) return {};
    if (!stored->queued) return fail(std::string(kAlreadySent));
    const bool running = turn::runner::is_turn_running(services.turns, chat_id);
    const bool taken = queue::take_queued(services.turns, chat_id, message_id);
    if (running && !taken) return fail(std::string(kAlreadySent));
    output::stream::record_and_emit(targets_of(services), chat_id, events::MessageRemoved{std::string(message_id)});
    return {};
}

Status steer_queued(const TurnServices& services, std::string_view chat_id, std::string_view message_id) {
    auto chat = services.store.find_thread(chat_id);
    if (!chat) return fail(std::string(kChatNotFound));
    if (std::none_of(chat->messages.begin(), chat->messages.end(),
                     [&](const types::Message& m) { return m.id == message_id; }))
        return fail(std::string(kMessageNotFound));
    if (!queue::steer_queued_input(services.turns, chat_id, message_id, chat->sessionId,
                                   changes::running_subagent_ids(*chat)))
        return fail(std::string(kCouldNotSteer));
    output::stream::record_and_emit(targets_of(services), chat_id, events::MessageSteered{std::string(message_id)});
    return {};
}

Status resume_queued(const TurnServices& services, std::string_view chat_id) {
    if (turn::runner::is_turn_running(services.turns, chat_id)) return fail(std::string(kAlreadyRunning));
    auto chat = services.store.find_thread(chat_id);
    if (!chat) return fail(std::string(kChatNotFound));
    std::vector<types::Message> waiting;
    for (const auto& message : chat->messages)
        if (message.queued) waiting.push_back(message);
    if (waiting.empty()) return fail(std::string(kNothingQueued));
    std::string text;
    std::vector<types::Attachment> attachments;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        const types::Message& message = waiting[i];
        if (i > 0) text += "\n\n";
        text += message.text;
        attachments.insert(attachments.end(), message.attachments.begin(), message.attachments.end());
    }
    auto images = MV_TRY(harness::agent::context::attachment_image(attachments));
    MV_TRY(services.store.update_thread(chat_id, changes::unqueue_messages(waiting)));
    const auto targets = targets_of(services);
    for (const auto& message : waiting)
        output::stream::record_and_emit(targets, chat_id, events::MessageQueued{message.id, false});
    const InputMessage input{waiting.front().id, text, attachments, images};
    const DeliveryOutcome outcome = queue::deliver_message(services.turns, chat_id, input, chat->sessionId, {});
    if (outcome != DeliveryOutcome::NoLiveAgent) {
        orchestration::changes::restore::take_turn_checkpoint(services.store, chat_id, waiting.back().id);
        return {};
    }
    Status started = turn::runner::start_turn(
        services, {std::string(chat_id), std::move(text), std::move(attachments), std::move(images)});
    if (started) return {};
    MV_TRY(services.store.update_thread(chat_id, changes::requeue_messages(waiting)));
    for (const auto& message : waiting)
        output::stream::record_and_emit(targets, chat_id, events::MessageQueued{message.id, true});
    return started;
}

}  // namespace morvellan_server::orchestration::messages::queue
