// What the launch reads of the chat's role and the agent layer's prompts.
// Each answers its none-case (no role, no guidance) until the layer that owns it lands; the custom
// system prompt is already the user's text for the kind.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "settings/settings.h"
#include "types/agent_kind.h"
#include "types/thread.h"

namespace morvellan_server::orchestration::turn::runner {

// The text with the chat's role block before it where one is needed, and the role it uses.
std::pair<std::string, std::optional<std::string>> role_prompt_for_turn(const types::Thread& chat,
                                                                        std::string_view text, bool no_session);
void remember_chat_agent(const types::Thread& chat, const std::optional<std::string>& role);
std::optional<std::string> chat_project_id(const types::Thread& chat);
// None when missing or empty.
std::optional<std::string> agent_guidance(const settings::Settings& settings, types::AgentKind kind);
std::optional<std::string> custom_system_prompt(const settings::Settings& settings, types::AgentKind kind);

}  // namespace morvellan_server::orchestration::turn::runner
