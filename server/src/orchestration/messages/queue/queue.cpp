#include "orchestration/messages/queue/queue.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

#include "orchestration/output/server_event.h"
#include "orchestration/output/stream.h"
#include "orchestration/turn/process/stdin_writer.h"
#include "orchestration/turn/runner/start.h"
#include "orchestration/turn/stand_ins.h"
#include "persistence/store/changes_messages.h"
#include "provider/turn/dispatch.h"
#include "server.h"

namespace morvellan_server::orchestration::messages::queue {

namespace {

using turn::runner::RunningAgent;
namespace stand_ins = turn::stand_ins;
namespace changes = persistence::store::changes;

// The chat's live agent; the caller holds `running.lock`.
RunningAgent* live_agent(TurnRegistry& registry, std::string_view chat_id) {
    auto it = registry.running.value.find(chat_id);
    return it == registry.running.value.end() ? nullptr : it->second.get();
}

void hand_over(TurnRegistry& registry, const std::string& message_id) {
    std::lock_guard lock(registry.handed_over.lock);
    registry.handed_over.value.insert(message_id);
}

void take_back(TurnRegistry& registry, std::string_view message_id) {
    std::lock_guard lock(registry.handed_over.lock);
    if (auto it = registry.handed_over.value.find(message_id); it != registry.handed_over.value.end())
        registry.handed_over.value.erase(it);
}

// The line that carries the message into the agent, built with a copy of the agent's turn id.
std::optional<std::string> steering_line(RunningAgent& agent, const InputMessage& message,
                                         const std::optional<std::string>& session_id) {
    std::optional<std::string> agent_turn_id;
    {
        std::lock_guard lock(agent.agent_turn_id->lock);
        agent_turn_id = agent.agent_turn_id->value;
    }
    return provider::turn::send_input(agent.kind, {.text = message.text,
                                                   .attachments = message.attachments,
                                                   .images = message.images,
                                                   .agent_thread_id = session_id,
                                                   .agent_turn_id = std::move(agent_turn_id)});
}

output::stream::EventTargets targets_of(Server& server) { return {*server.store, server.events}; }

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
    stand_ins::wait_for_subagents(chat_id, subagent_ids);
    std::lock_guard running(registry.running.lock);
    RunningAgent* agent = live_agent(registry, chat_id);
    if (agent == nullptr) return DeliveryOutcome::NoLiveAgent;
    InputMessage input = message;
    hand_over(registry, input.id);
    if (agent->cancelled->load()) {
        std::lock_guard lock(agent->queued->lock);
        agent->queued->items.push_back(std::move(input));
        return DeliveryOutcome::Queued;
    }
    const std::optional<std::string> line = steering_line(*agent, input, session_id);
    std::lock_guard stdin_lock(agent->stdin->lock);
    if (!agent->turn_finished->load()) {
        if (line && turn::process::write_line(agent->stdin->writer, *line)) {
            std::lock_guard lock(agent->steering->lock);
            agent->steering->items.push_back(std::move(input));
            return DeliveryOutcome::Steered;
        }
        std::lock_guard lock(agent->queued->lock);
        agent->queued->items.push_back(std::move(input));
        return DeliveryOutcome::Queued;
    }
    if (agent->retire_after_turn.load() || !line || !turn::process::write_line(agent->stdin->writer, *line)) {
        take_back(registry, input.id);
        return DeliveryOutcome::NoLiveAgent;
    }
    agent->turn_finished->store(false);
    std::lock_guard lock(agent->steering->lock);
    agent->steering->items.push_back(std::move(input));
    return DeliveryOutcome::SentToIdleAgent;
}

Result<bool> enqueue(TurnRegistry& registry, std::string_view chat_id, const InputMessage& message) {
    std::lock_guard running(registry.running.lock);
    RunningAgent* agent = live_agent(registry, chat_id);
    if (agent == nullptr || agent->turn_finished->load()) return false;
    std::lock_guard lock(agent->queued->lock);
    if (!agent->queued->items.empty()) return fail(std::string(kOneQueued));
    hand_over(registry, message.id);
    agent->queued->items.push_back(message);
    return true;
}

bool take_queued(TurnRegistry& registry, std::string_view chat_id, std::string_view message_id) {
    std::lock_guard running(registry.running.lock);
    if (RunningAgent* agent = live_agent(registry, chat_id)) {
        std::lock_guard lock(agent->queued->lock);
        auto& items = agent->queued->items;
        auto it = std::find_if(items.begin(), items.end(), [&](const InputMessage& m) { return m.id == message_id; });
        if (it != items.end()) {
            items.erase(it);
            take_back(registry, message_id);
            return true;
        }
    }
    std::lock_guard lock(registry.handed_over.lock);
    return !registry.handed_over.value.contains(message_id);
}

bool update_queued(TurnRegistry& registry, std::string_view chat_id, std::string_view message_id,
                   const std::string& text, const std::vector<types::Attachment>& attachments,
                   const std::vector<provider::api::ImageIn>& images) {
    std::lock_guard running(registry.running.lock);
    RunningAgent* agent = live_agent(registry, chat_id);
    if (agent == nullptr) return false;
    std::lock_guard lock(agent->queued->lock);
    for (auto& item : agent->queued->items) {
        if (item.id != message_id) continue;
        item.text = text;
        item.attachments = attachments;
        item.images = images;
        return true;
    }
    return false;
}

bool steer_queued_input(TurnRegistry& registry, std::string_view chat_id, std::string_view message_id,
                        const std::optional<std::string>& session_id, const std::vector<std::string>& subagent_ids) {
    stand_ins::wait_for_subagents(chat_id, subagent_ids);
    std::lock_guard running(registry.running.lock);
    RunningAgent* agent = live_agent(registry, chat_id);
    if (agent == nullptr) return false;
    std::lock_guard queued(agent->queued->lock);
    auto& items = agent->queued->items;
    auto it = std::find_if(items.begin(), items.end(), [&](const InputMessage& m) { return m.id == message_id; });
    if (it == items.end() || agent->cancelled->load()) return false;
    const auto position = std::distance(items.begin(), it);
    InputMessage input = std::move(*it);
    items.erase(it);
    const std::optional<std::string> line = steering_line(*agent, input, session_id);
    std::lock_guard stdin_lock(agent->stdin->lock);
    if (line && turn::process::write_line(agent->stdin->writer, *line)) {
        std::lock_guard lock(agent->steering->lock);
        agent->steering->items.push_back(std::move(input));
        return true;
    }
    items.insert(items.begin() + position, std::move(input));
    return false;
}

Status edit_queued(Server& server, std::string_view chat_id, std::string_view message_id, std::string text,
                   std::vector<types::Attachment> attachments) {
    auto images = MV_TRY(stand_ins::attachment_image(attachments));
    auto chat = server.store->find_thread(chat_id);
    if (!chat) return fail(std::string(kChatNotFound));
    auto stored = std::find_if(chat->messages.begin(), chat->messages.end(),
                               [&](const types::Message& m) { return m.id == message_id && m.queued; });
    if (stored == chat->messages.end()) return fail(std::string(kNoLongerQueued));
    if (turn::runner::is_turn_running(server.turns, chat_id) &&
        !update_queued(server.turns, chat_id, message_id, text, attachments, images))
        return fail(std::string(kAlreadyPromoted));
    types::Message edited = *stored;
    edited.text = text;
    edited.attachments = attachments;
    MV_TRY(server.store->update_thread(
        chat_id, changes::edit_queued(std::string(message_id), std::move(text), std::move(attachments))));
    output::stream::record_and_emit(targets_of(server), chat_id, output::MessageEdited{std::move(edited)});
    return {};
}

Status remove_queued(Server& server, std::string_view chat_id, std::string_view message_id) {
    auto chat = server.store->find_thread(chat_id);
    if (!chat) return fail(std::string(kChatNotFound));
    auto stored = std::find_if(chat->messages.begin(), chat->messages.end(),
                               [&](const types::Message& m) { return m.id == message_id; });
    if (stored == chat->messages.end()) return {};
    if (!stored->queued) return fail(std::string(kAlreadySent));
    const bool running = turn::runner::is_turn_running(server.turns, chat_id);
    const bool taken = take_queued(server.turns, chat_id, message_id);
    if (running && !taken) return fail(std::string(kAlreadySent));
    output::stream::record_and_emit(targets_of(server), chat_id, output::MessageRemoved{std::string(message_id)});
    return {};
}

Status steer_queued(Server& server, std::string_view chat_id, std::string_view message_id) {
    auto chat = server.store->find_thread(chat_id);
    if (!chat) return fail(std::string(kChatNotFound));
    if (std::none_of(chat->messages.begin(), chat->messages.end(),
                     [&](const types::Message& m) { return m.id == message_id; }))
        return fail(std::string(kMessageNotFound));
    if (!steer_queued_input(server.turns, chat_id, message_id, chat->sessionId, changes::running_subagent_ids(*chat)))
        return fail(std::string(kCouldNotSteer));
    output::stream::record_and_emit(targets_of(server), chat_id, output::MessageSteered{std::string(message_id)});
    return {};
}

Status resume_queued(Server& server, std::string_view chat_id) {
    if (turn::runner::is_turn_running(server.turns, chat_id)) return fail(std::string(kAlreadyRunning));
    auto chat = server.store->find_thread(chat_id);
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
    auto images = MV_TRY(stand_ins::attachment_image(attachments));
    MV_TRY(server.store->update_thread(chat_id, changes::unqueue_messages(waiting)));
    const auto targets = targets_of(server);
    for (const auto& message : waiting)
        output::stream::record_and_emit(targets, chat_id, output::MessageQueued{message.id, false});
    const InputMessage input{waiting.front().id, text, attachments, images};
    const DeliveryOutcome outcome = deliver_message(server.turns, chat_id, input, chat->sessionId, {});
    if (outcome != DeliveryOutcome::NoLiveAgent) {
        stand_ins::take_turn_checkpoint(chat_id, waiting.back().id);
        return {};
    }
    Status started = turn::runner::start_turn(
        server, {std::string(chat_id), std::move(text), std::move(attachments), std::move(images)});
    if (started) return {};
    MV_TRY(server.store->update_thread(chat_id, changes::requeue_messages(waiting)));
    for (const auto& message : waiting)
        output::stream::record_and_emit(targets, chat_id, output::MessageQueued{message.id, true});
    return started;
}

}  // namespace morvellan_server::orchestration::messages::queue
