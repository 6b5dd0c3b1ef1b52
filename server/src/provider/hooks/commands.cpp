#include "provider/hooks/commands.h"

#include "json/value.h"
#include "json/writer.h"
#include "permissions/shell_quote.h"
#include "plugins/events/events.h"
#include "provider/probe/locator.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::hooks {
namespace {

using types::AgentKind;
using types::HookEvent;

std::string join_args(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) {
        if (!out.empty()) out.push_back(' ');
        out += arg;
    }
    return out;
}

}  // namespace

std::string shell_quote(std::string_view text) { return permissions::shell_quote_text(text); }

std::string toml_string(std::string_view text) {
    std::string json;
    json::append_quoted(json, text);
    // TOML refuses a raw DEL that JSON allows; it cannot stand inside an escape, so each one is a
    // character of its own.
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        if (c == '\x7f')
            out += "\\u007f";
        else
            out.push_back(c);
    }
    return out;
}

std::string self_command(const std::filesystem::path& executable, AgentKind kind,
                         const std::vector<std::string>& args) {
    // Every CLI runs its hooks through a POSIX shell here, so each gets the quoted word; the
    // Antigravity CLI's line replaces that shell.
    std::string line = kind == AgentKind::Antigravity ? "exec " : "";
    line += shell_quote(utf8::lossy(executable.string()));
    line.push_back(' ');
    line += join_args(args);
    return line;
}

std::optional<std::string> self_command(AgentKind kind, const std::vector<std::string>& args) {
    auto executable = probe::helper_executable();
    if (!executable) return std::nullopt;
    return self_command(*executable, kind, args);
}

std::optional<std::string> plugin_hook_command(const types::AgentHook& hook, AgentKind kind) {
    if (const auto* command = std::get_if<types::CommandAction>(&hook.action)) return command->command;
    return self_command(kind, {"--hook", "boundedWaits", std::string(types::text(kind))});
}

bool cli_receives(HookEvent event, AgentKind kind) {
    const bool agent_event = event >= HookEvent::SessionStart && event <= HookEvent::SubagentStop;
    if (!agent_event) return false;
    switch (kind) {
        case AgentKind::Claude:
        case AgentKind::Codex: return true;
        case AgentKind::Antigravity:
            return event == HookEvent::SessionStart || event == HookEvent::PreToolUse ||
                   event == HookEvent::PostToolUse;
        case AgentKind::OpenCode: return false;
        case AgentKind::Api: return event == HookEvent::PreToolUse || event == HookEvent::PostToolUse;
    }
    return false;
}

json::Value plugin_hooks_object(const std::vector<types::AgentHook>& hooks, AgentKind kind) {
    json::Value by_event = json::Value::object();
    for (const auto& hook : hooks) {
        if (!cli_receives(hook.event, kind)) continue;
        auto command = plugin_hook_command(hook, kind);
        if (!command) continue;
        json::Value group = {
            {"hooks",
             json::Value::array({{{"command", *command}, {"timeout", hook.timeoutSecs}, {"type", "command"}}})}};
        if (hook.matcher) group["matcher"] = *hook.matcher;
        json::Value& list = by_event[plugins::events::cli_event_name(hook.event)];
        if (list.is_null()) list = json::Value::array();
        list.push_back(std::move(group));
    }
    return json::Value{{"hooks", std::move(by_event)}};
}

}  // namespace morvellan_server::provider::hooks
