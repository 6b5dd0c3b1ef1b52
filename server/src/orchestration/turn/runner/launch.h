// The launch input of a fresh agent process: the prepared prompt and the values of the chat, the
// settings and the message; and the transcript that carries a chat into a new agent session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents/chat/roles.h"
#include "agents/registry.h"
#include "provider/api/image_in.h"
#include "provider/turn/launch_input.h"
#include "settings/settings.h"
#include "types/agent_kind.h"
#include "types/attachment.h"
#include "types/message.h"
#include "types/message_list.h"
#include "types/thread.h"

namespace morvellan_server::orchestration::turn::runner {

using provider::turn::LaunchInput;

inline constexpr std::size_t kTranscriptBudget = 200'000;

struct TurnRequest {
    std::string chat_id;
    std::string text;  // as typed
    std::vector<types::Attachment> attachments;
    std::vector<provider::api::ImageIn> images;
};

// The earlier conversation as one text, newest entries kept first within 200,000 bytes, in
// chronological order between a fixed opening and "\n\n---\n\n".
std::string conversation_transcript(const std::vector<types::Message>& messages);
// The first `count` messages of the chat.
std::string conversation_transcript(const types::MessageList& messages, std::size_t count);

// The kind's system prompt from its parts: codex the guidance, antigravity and opencode the
// user's prompt, api the guidance and the skills block joined by a blank line, claude none.
std::optional<std::string> kind_system_prompt(types::AgentKind kind, const std::optional<std::string>& guidance,
                                              const std::optional<std::string>& custom_prompt,
                                              const std::optional<std::string>& skills_block);

// The kinds that take custom agents get the chat's, its project's merged in. With `role_step`, the
// chat's custom-agent role step runs on the text and is remembered.
LaunchInput prepare_prompt(const agents::AgentRegistry& custom_agents, const types::Thread& chat,
                           const settings::Settings& settings, const TurnRequest& request, const std::string& cwd,
                           std::uint64_t compact_window, const std::optional<std::string>& transcript,
                           const agents::chat::Services* role_step = nullptr);

}  // namespace morvellan_server::orchestration::turn::runner
