// Plugin hooks that run inside an agent's turn: which of a plugin's hooks become the launch's agent
// hooks, and running one of a tool call inside the built-in agent (the payload on the command's
// standard input, its answer read from its exit status and output).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value_fwd.h"
#include "plugins/events/events.h"
#include "settings/settings.h"
#include "types/agent_hook.h"

namespace morvellan_server::plugins::agent_hooks {

inline constexpr std::string_view kLogTarget = "morvellan_server::plugins::agent_hooks";

// The refusal a hook gives without words of its own.
inline constexpr std::string_view kDefaultRefusal = "A plugin hook refused this call";

// The bytes kept of each output stream; what comes after is read and dropped.
inline constexpr std::size_t kKeptOutputBytes = 1 << 20;

// The agent hook of one hook of an enabled plugin: commands and the bounded-waits builtin of the
// events inside a turn. None for the turn's own events, other handlers and other builtin names
// (the last logged).
std::optional<types::AgentHook> runnable_agent_hook(const events::PluginHook& hook);

// The agent hooks of a turn's launch: `runnable_agent_hook` of every hook of every enabled plugin,
// in the plugins' order and each plugin's, read afresh from the plugins folder.
std::vector<types::AgentHook> launch_agent_hooks(const settings::Settings& settings);

// The bounded-waits builtin answers from the payload's shell command, in this process. A command
// runs in the user's shell in the working folder, the payload as compact JSON on its
// standard input, and ends its whole process tree when it exits or at `timeoutSecs`. A refusal
// text: exit status 2 gives its trimmed error output or the default refusal; status 0 with a JSON
// answer (both read with bytes not UTF-8 as U+FFFD) refuses when `hookSpecificOutput.permissionDecision`
// is "deny" (its `permissionDecisionReason`) or `decision` is "block" (its `reason`). Nothing for
// a hook that allows, cannot start, fails with another status or runs past its time (logged).
// Blocks until the hook has ended; no process or thread of it is left behind.
std::optional<std::string> run_agent_hook(const types::AgentHook& hook, const json::Value& payload,
                                          const std::filesystem::path& working_folder);

}  // namespace morvellan_server::plugins::agent_hooks
