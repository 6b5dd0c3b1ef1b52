// The permission-hook mode: an agent CLI runs this program with "--permission-hook <kind>" before a
// tool call; the mode describes the call, asks the running application over the local relay and
// writes the answer in the CLI's form. It decides nothing itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value_fwd.h"
#include "permissions/call.h"
#include "types/agent_kind.h"

namespace morvellan_server::permissions::hook {

inline constexpr std::string_view kLogTarget = "morvellan_server::permissions::hook";
inline constexpr std::string_view kHookVar = "MORVELLAN_PERMISSION_HOOK";
inline constexpr std::string_view kNoAnswer =
    "Morvellan's permission relay did not answer, so this call was not checked against its rules";
inline constexpr std::string_view kUnreadable = "Morvellan could not read this call to check it against its rules";
// A full waiting pool closes the oldest connection the relay has read nothing of, which on a loaded
// machine can be a hook that has not sent its line yet: a connection ended before any byte of a
// reply is made again, this many times in all.
inline constexpr int kClosedTries = 5;

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The payload shape and the reply form, chosen by the argument after the flag.
enum class HookForm : std::uint8_t { Claude, Codex, Antigravity };

// The form of the kind whose text the argument is, exactly, as its description says; anything else
// (none, a kind whose CLI runs no hook) is the Antigravity form.
HookForm form_of(std::optional<std::string_view> argument);

// One call as the approval card and the rules see it.
struct HookCall {
    PermissionCall call;
    std::string title;
    std::string detail;
    bool operator==(const HookCall&) const = default;
};

// [(MORVELLAN_PERMISSION_HOOK, {"port","root","thread","token"})] for a kind whose CLI runs the
// hook, while the relay runs; otherwise nothing.
EnvPairs hook_env(types::AgentKind kind, std::string_view chat_id, std::string_view root);

// The variable's value for a log: its token replaced by "[redacted]".
std::string redacted_env(std::string_view value);

// The text for standard output: the Antigravity form for a kind whose CLI reads it, else the Claude
// Code and Codex form (nothing at all for an allow). No reason: allow.
std::string write_reply(types::AgentKind kind, const std::optional<std::string>& reason);
std::string write_reply(HookForm form, const std::optional<std::string>& reason);

// "mcp__server__tool" split at the first "__" after the prefix; none for any other name.
std::optional<HookCall> mcp_call(std::string_view tool_name, const json::Value& input);

// The call of a payload in the form's shape; none for a call the rules have nothing to say about.
// `root` is the environment's root (Claude Code's folder for a search without a path). Blank
// resources are already dropped.
std::optional<HookCall> describe_call(HookForm form, const json::Value& payload, std::string_view root);

// The verdict for one payload: none allows, a text refuses with that reason. `variable` is the
// environment variable's value (null when absent). Talks to the relay when the call needs it.
std::optional<std::string> decide_call(HookForm form, std::string_view input, const char* variable);

// The mode itself: argv[2] names the form; reads standard input and the environment, writes the
// reply to standard output and returns 0 in every case.
int run_permission_hook(int argc, char** argv);

}  // namespace morvellan_server::permissions::hook
