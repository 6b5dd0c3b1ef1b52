// A chat's custom-agent role and its mentioned agents at send and at turn start: the text handed to
// the agent, the role remembered, the role set by the person, and the model a mentioned agent names.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/registry.h"
#include "events/event_sink.h"
#include "persistence/store/store.h"
#include "result.h"
#include "types/agent_kind.h"
#include "types/model_option.h"

namespace morvellan_server::agents::chat {

// What the steps work on, by reference; none of it is held past the call.
struct Services {
    persistence::store::Store& store;
    const events::EventSink& events;
    const AgentRegistry& registry;
};

// The agents a chat may use: the global ones with its project's.
std::vector<CustomAgent> chat_agents(const Services& services, std::string_view chat_id);

struct RolePrompt {
    std::string text;                  // the text to hand over
    std::optional<std::string> agent;  // the new role to remember, none when the role stays
};
// The text with the blocks of the mentioned agents and of the role reminder due: the role again
// when it is pending or `new_session`, its end when it was cleared. A chat that does not exist, or
// a text without "&" and no reminder due, gives the text unchanged without listing agents.
RolePrompt role_prompt_for_turn(const Services& services, std::string_view chat_id, std::string_view text,
                                bool new_session);

// The agent has been told: the pending mark is cleared and a given agent becomes the role, with a
// roleChanged event. A failed store change is a warning; nothing is reported to the caller.
void remember_chat_agent(const Services& services, std::string_view chat_id, const std::optional<std::string>& agent);

// The person's choice of role (none clears it). A different role is stored as pending and
// published; the same one changes nothing, nor does a chat that does not exist.
Status set_thread_role(const Services& services, std::string_view chat_id, std::optional<std::string> role);

struct ModelSwitch {
    // The kind's models in their order.
    std::function<std::vector<types::ModelOption>(types::AgentKind)> models;
    // Stores the chat's kind and model and lets its idle agent go.
    std::function<Status(std::string_view chat_id, types::AgentKind kind, std::optional<std::string> model)> set_model;
};
// The listed id that an agent's model names: the first equal to it, or to its part after the last "/".
std::optional<std::string> listed_model(std::string_view spec, const std::vector<types::ModelOption>& list);
// Moves the chat to the model of the last mentioned agent (anywhere in the text) that names one,
// when its kind lists that model and the chat is not on it already.
void switch_to_mentioned_agent(const Services& services, std::string_view chat_id, std::string_view text,
                               const ModelSwitch& models);

}  // namespace morvellan_server::agents::chat
