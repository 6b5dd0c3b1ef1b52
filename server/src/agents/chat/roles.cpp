#include "agents/chat/roles.h"

#include <utility>

#include "agents/chat/lookups.h"
#include "agents/chat/role_block.h"
#include "agents/listing.h"
#include "agents/model_match.h"
#include "events/event_lines.h"
#include "logging/log.h"
#include "persistence/store/chat_changes.h"

namespace morvellan_server::agents::chat {
namespace {

namespace changes = persistence::store::changes;

void publish(const Services& services, std::string_view chat_id, events::ServerEvent event) {
    events::log_event(chat_id, event);
    services.events(events::AgentEventPayload{std::string(chat_id), std::move(event)});
}

RoleReminder reminder_of(const ChatRole& role, bool new_session) {
    if (!role.role) return role.pending ? RoleReminder{RemindRoleEnded{}} : RoleReminder{RemindNothing{}};
    if (role.pending || new_session) return RemindRole{*role.role};
    return RemindNothing{};
}

bool has_amp(std::string_view text) { return text.find('&') != std::string_view::npos; }

}  // namespace

std::vector<CustomAgent> chat_agents(const Services& services, std::string_view chat_id) {
    return list_agents(services.store.read_settings(), services.registry, chat_project_id(services.store, chat_id));
}

RolePrompt role_prompt_for_turn(const Services& services, std::string_view chat_id, std::string_view text,
                                bool new_session) {
    const std::optional<ChatRole> role = chat_role(services.store, chat_id);
    if (!role) return {std::string(text), std::nullopt};
    const RoleReminder reminder = reminder_of(*role, new_session);
    if (std::holds_alternative<RemindNothing>(reminder) && !has_amp(text)) return {std::string(text), std::nullopt};
    RoleText blocked = role_block(chat_agents(services, chat_id), text, reminder);
    if (blocked.role == role->role) blocked.role.reset();
    return {std::move(blocked.text), std::move(blocked.role)};
}

void remember_chat_agent(const Services& services, std::string_view chat_id, const std::optional<std::string>& agent) {
    const std::optional<ChatRole> role = chat_role(services.store, chat_id);
    if (!role || (!agent && !role->pending)) return;
    if (Status saved = services.store.update_thread(chat_id, changes::agent_told(agent)); !saved) {
        logging::warn(kLogTarget, "failed to save the chat's agent: " + saved.error());
        return;
    }
    if (agent) publish(services, chat_id, events::RoleChanged{*agent});
}

Status set_thread_role(const Services& services, std::string_view chat_id, std::optional<std::string> role) {
    bool changed = false;
    MV_TRY(services.store.update_thread(chat_id, changes::set_thread_role(role, changed)));
    if (changed) publish(services, chat_id, events::RoleChanged{std::move(role)});
    return {};
}

std::optional<std::string> listed_model(std::string_view spec, const std::vector<types::ModelOption>& list) {
    for (const auto& option : list)
        if (option.id && names_model(spec, *option.id)) return option.id;
    return std::nullopt;
}

void switch_to_mentioned_agent(const Services& services, std::string_view chat_id, std::string_view text,
                               const ModelSwitch& models) {
    if (!has_amp(text)) return;
    const std::vector<CustomAgent> agents = chat_agents(services, chat_id);
    std::optional<std::string> spec;
    for (const std::string_view name : mention_names(text))
        for (const CustomAgent& agent : agents)
            if (agent.name == name && agent.model) spec = agent.model;
    if (!spec) return;
    const auto current = chat_agent_and_model(services.store, chat_id);
    if (!current) return;
    const auto& [kind, model] = *current;
    std::optional<std::string> next = listed_model(*spec, models.models(kind));
    if (!next || model == next) return;
    if (Status set = models.set_model(chat_id, kind, next); !set) {
        logging::warn(kLogTarget, "failed to switch to the agent's model: " + set.error());
        return;
    }
    publish(services, chat_id, events::ModelChanged{std::move(next)});
}

}  // namespace morvellan_server::agents::chat
