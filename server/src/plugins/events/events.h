// Hook events in the spelling the agent CLIs use for them, and a plugin's hooks as its manifest
// declares them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/declare.h"
#include "json/value_fwd.h"
#include "types/agent_hook.h"
#include "types/agent_kind.h"

namespace morvellan_server::plugins::events {

// The event's name with its first letter upper-cased: "preToolUse" gives "PreToolUse".
std::string cli_event_name(types::HookEvent event);

// The time-out a hook entry gets when it names none it can use.
inline constexpr std::uint64_t kDefaultTimeoutSecs = 60;
inline constexpr std::uint64_t kMaxTimeoutSecs = 600;

// What a plugin hook runs. Only commands and the bounded-waits builtin ever run; the others are
// kept so that a listing shows what a plugin declares.
struct CommandHandler {
    std::string command;  // as written, never blank
    std::uint64_t timeoutSecs = kDefaultTimeoutSecs;
    bool operator==(const CommandHandler&) const = default;
};
struct BuiltinHandler {
    std::string name;  // as written, never blank
    std::optional<std::string> description;
    std::uint64_t timeoutSecs = kDefaultTimeoutSecs;
    bool operator==(const BuiltinHandler&) const = default;
};
struct McpToolHandler {
    std::string server;
    std::string tool;
    bool operator==(const McpToolHandler&) const = default;
};
struct PromptHandler {
    bool operator==(const PromptHandler&) const = default;
};
struct AgentHandler {
    bool operator==(const AgentHandler&) const = default;
};
struct UnsupportedHandler {
    std::string kind;  // the entry's "type" as written
    bool operator==(const UnsupportedHandler&) const = default;
};
// Tagged by `type`; written only.
using HookHandler =
    std::variant<CommandHandler, BuiltinHandler, McpToolHandler, PromptHandler, AgentHandler, UnsupportedHandler>;
MV_JSON_UNION(HookHandler);

// One hook of a plugin.
struct PluginHook {
    types::HookEvent event = types::HookEvent::UserPromptSubmit;
    std::optional<std::string> matcher;  // none: no restriction
    HookHandler handler;
    std::vector<types::AgentKind> runBy;  // the kinds whose chats run it, in kind order
    bool operator==(const PluginHook&) const = default;
};
MV_JSON_RECORD(PluginHook);

// The bounded-waits builtin's name as a manifest writes it, matched with its case.
inline constexpr std::string_view kBoundedWaitsName = "boundedWaits";

// One element of a matcher group's "hooks" array; none for an entry that cannot be used (not an
// object, a command or builtin without a usable text). The type is read in any letter case, with
// or without underscores.
std::optional<HookHandler> parse_hook_entry(const json::Value& entry);

// The event whose name equals the key, ASCII letters compared without case; none for any other.
std::optional<types::HookEvent> event_of_key(std::string_view key);

}  // namespace morvellan_server::plugins::events
