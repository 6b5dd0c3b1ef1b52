// The command lines an agent CLI's hook shell runs to call back into this program, the commands of
// plugin hooks in the CLIs' common hooks shape, and the shell command read out of a hook payload.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value_fwd.h"
#include "types/agent_hook.h"
#include "types/agent_kind.h"

namespace morvellan_server::provider::hooks {

inline constexpr std::string_view kLogTarget = "morvellan_server::provider::hooks";

// The text as one POSIX shell word: single-quoted, each "'" written as '\''.
std::string shell_quote(std::string_view text);

// The text as a JSON string literal that is also a TOML basic string: DEL is escaped too.
std::string toml_string(std::string_view text);

// The command line that runs the executable with the arguments (fixed flags and kind names,
// joined with blanks). Every kind gets a single-quoted path, so blanks, quotes, "$", ";" and
// backquotes in it stay literal; the Antigravity CLI's line starts with "exec".
std::string self_command(const std::filesystem::path& executable, types::AgentKind kind,
                         const std::vector<std::string>& args);

// The same for the helper executable (probe::helper_executable); none when no path is found.
std::optional<std::string> self_command(types::AgentKind kind, const std::vector<std::string>& args);

// A command action's text unchanged; the built-in runs this program's "--hook boundedWaits <kind>".
std::optional<std::string> plugin_hook_command(const types::AgentHook& hook, types::AgentKind kind);

// Whether a hook of the event goes to the CLI of the kind.
bool cli_receives(types::HookEvent event, types::AgentKind kind);

// {"hooks": {<CLI event name>: [{"hooks": [{"command", "timeout", "type"}], "matcher"?}, ...]}}
// for the hooks the kind receives, in list order per event; hooks without a command are skipped.
json::Value plugin_hooks_object(const std::vector<types::AgentHook>& hooks, types::AgentKind kind);

// The shell command of a hook payload: tool_input.command as a text, or its text elements each
// shell-quoted and joined with blanks; else the first text of toolCall.args "CommandLine",
// "command" or "cmd".
std::optional<std::string> hook_command_text(const json::Value& payload);

}  // namespace morvellan_server::provider::hooks
