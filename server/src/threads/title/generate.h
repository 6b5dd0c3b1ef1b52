// Asking a small model for a chat's title: through the Claude Code or Codex CLI in a scratch
// folder of its own, or through the chat's API provider. Every failure is no title; only a CLI
// that exits with an error and an HTTP status outside 2xx leave a warning.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "types/agent_kind.h"

namespace morvellan_server::threads::title {

inline constexpr std::size_t kExcerptChars = 8000;
// Both the CLI's deadline and the HTTP request's overall timeout.
inline constexpr std::chrono::milliseconds kModelDeadline{60'000};
inline constexpr std::string_view kClaudeModel = "haiku";
inline constexpr std::string_view kAnswerSchema =
    R"({"type":"object","properties":{"title":{"type":"string"}},"required":["title"],"additionalProperties":false})";
inline constexpr std::string_view kScratchPrefix = "morvellan-title-";

// What the model is told, the system message of the API path.
std::string_view title_prompt();
// The title prompt, "\n\nUser message:\n" and the excerpt.
std::string cli_prompt(std::string_view excerpt);

// The model's title for the message through the kind's title call (Antigravity and OpenCode try
// Claude Code, then Codex without a model), or none.
std::optional<std::string> generate_title(std::string_view message, types::AgentKind kind,
                                          const std::optional<std::string>& model);

// A new owner-only "morvellan-title-<uuid>" folder in the application's cache folder
// ($XDG_CACHE_HOME/morvellan), or none when it cannot be made.
std::optional<std::filesystem::path> make_scratch_folder();

// The title through that kind's CLI, asked in Claude Code's "-p" form or in Codex's "exec" form.
std::optional<std::string> title_with_claude(types::AgentKind cli, const std::string& prompt,
                                             const std::filesystem::path& folder);
std::optional<std::string> title_with_codex(types::AgentKind cli, const std::string& prompt,
                                            const std::filesystem::path& folder,
                                            const std::optional<std::string>& model);

// The API path: the excerpt to the provider's "/chat/completions" with the title prompt. A
// loopback host is reached without a proxy; the key goes only into the Authorization header.
std::optional<std::string> title_with_api(std::string_view excerpt, const std::optional<std::string>& model);

// A provider's answer text to a title: fences around a JSON object with a text "title", or plain
// words when it is not JSON.
std::optional<std::string> title_from_content(std::string_view content);

}  // namespace morvellan_server::threads::title
