// What a Claude Code process is started with besides its base arguments: the environment, the
// system prompt, the plugin folder with its hooks file, the permission-hook settings, the custom
// agents file and the shell environment script; and the agent guidance every CLI kind appends.
//
// None of these fails its caller: a failure is logged and its argument or variable left out. The
// files are shared by every launch, rewritten only when their content changes, each under one
// lock and whole (temporary sibling, then rename). The "_in" forms take the cache folder and
// what the others read from the process; the others read the process's folders and state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/cli_files.h"
#include "provider/cli_info/records.h"
#include "provider/mcp/relay/relay_info.h"
#include "settings/settings.h"
#include "system/host/login_env.h"
#include "types/agent_hook.h"
#include "types/agent_kind.h"

namespace morvellan_server::provider::claude::launch {

inline constexpr std::string_view kLogTarget = "morvellan_server::provider::claude::launch";

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kPreToolUseMatcher =
    "^(Bash|Monitor|Edit|Write|MultiEdit|NotebookEdit|Read|Glob|Grep|LS|WebFetch|mcp__.*)$";

// ENABLE_CLAUDEAI_MCP_SERVERS, CLAUDE_CODE_ENABLE_TODO_TOOLS and, unless it is 0, the compact window.
EnvPairs claude_env(std::uint64_t compact_window);

// The turn start's variables for a Claude Code process here: SHELL (the default shell), the pairs
// of claude_env, then CLAUDE_ENV_FILE when the shell environment script was written. There is no
// Git Bash here, so never CLAUDE_CODE_GIT_BASH_PATH; and never IS_SANDBOX.
EnvPairs launch_env(std::uint64_t compact_window);
EnvPairs launch_env_in(const std::filesystem::path& cache, std::uint64_t compact_window,
                       const std::optional<std::string>& default_shell, const system::host::LoginEnv& login);

// "--system-prompt-snapshot off", the guidance as "--append-system-prompt" (or, when it would not
// fit in one argument, as "--append-system-prompt-file" and a private file holding it), then
// "--plugin-dir" and the plugin folder once it is ready. Writes the plugin hooks file, or deletes
// it when no plugin hook is for Claude Code.
std::vector<std::string> prompt_and_hooks_args(const settings::Settings& settings,
                                               const std::vector<types::AgentHook>& hooks);
std::vector<std::string> prompt_and_hooks_args_in(const std::filesystem::path& cache,
                                                  const settings::Settings& settings,
                                                  const std::vector<types::AgentHook>& hooks);

// "--settings" and the PreToolUse permission-hook document while the relay runs and this
// program's path is known; else nothing.
std::vector<std::string> settings_args();
std::vector<std::string> settings_args_for(const std::optional<mcp::relay::RelayInfo>& relay,
                                           const std::optional<std::string>& hook_command);

// The agents document: one member per agent, its description, trimmed prompt and, when the
// catalog holds it (whole or after its last "/"), the model id.
std::string agents_document(const std::vector<agents::CustomAgent>& agents,
                            const std::vector<cli_info::ClaudeModel>& catalog);
// "--agents" and the agents file of the project folder; nothing without agents or on failure.
std::vector<std::string> agents_args(const std::vector<agents::CustomAgent>& agents, std::string_view project_folder);
std::vector<std::string> agents_args_in(const std::filesystem::path& cache,
                                        const std::vector<agents::CustomAgent>& agents, std::string_view project_folder,
                                        const std::vector<cli_info::ClaudeModel>& catalog);

// One "export NAME='value'" line per captured variable that applies and has a shell name.
std::string shell_env_text(const system::host::LoginEnv& login);
// Writes shell-env.sh (mode 0600: values may be secrets) in the cache folder; none when no
// variable applies or the write fails.
std::optional<std::filesystem::path> write_shell_env();
std::optional<std::filesystem::path> write_shell_env_in(const std::filesystem::path& cache,
                                                        const system::host::LoginEnv& login);

// The text appended to the kind's system prompt (claude, codex or api): the checklist sentence,
// the shell text and the user's own prompt, joined by blank lines.
std::string agent_guidance(const settings::Settings& settings, types::AgentKind kind);
std::string agent_guidance_for(const settings::Settings& settings, types::AgentKind kind,
                               const std::vector<std::string>& shells, const std::optional<std::string>& default_shell);
// The user's prompt for the kind, trimmed; none when missing or blank.
std::optional<std::string> custom_system_prompt(const settings::Settings& settings, types::AgentKind kind);

}  // namespace morvellan_server::provider::claude::launch
