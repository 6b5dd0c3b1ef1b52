// The changes that title generation, the custom-agent step and the chat commands hand to
// Store::update_thread. None touches the message list, so each writes the chat row alone. What a
// change tells its caller it writes into a flag the caller owns; it is set before anything is
// written, so the caller looks at the result as well.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "types/access_mode.h"
#include "types/agent_kind.h"
#include "types/chat_background.h"
#include "types/thread.h"

namespace morvellan_server::persistence::store::changes {

using Change = std::function<void(types::Thread&)>;

// The generated title replaces `from` only while the chat still carries it.
Change generated_title(std::string from, std::string title, bool& changed);
Change set_thread_background(std::optional<types::ChatBackground> background);
// A role that differs (none differs from every text) is taken and marked for the agent.
Change set_thread_role(std::optional<std::string> role, bool& changed);
// The custom-agent step at send and turn start: the agent has been told; a given role is taken.
Change agent_told(std::optional<std::string> role);
// After the project's folder moved: the old session cannot continue.
Change forget_session();
Change rename_thread(std::string title);
Change set_thread_model(types::AgentKind agent, std::optional<std::string> model);
Change set_thread_effort(std::optional<std::string> effort);
Change set_thread_pinned(bool pinned);
// Archiving stamps the current time, also on a chat already archived.
Change set_thread_archived(bool archived);
Change set_thread_favorite(bool favorite);
Change set_thread_plan_mode(bool plan_mode);
Change set_thread_access_mode(types::AccessMode mode);
Change set_thread_compact_window(std::optional<std::uint64_t> tokens);

}  // namespace morvellan_server::persistence::store::changes
