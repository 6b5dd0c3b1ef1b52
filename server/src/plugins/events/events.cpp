#include "plugins/events/events.h"

#include <string_view>
#include <utility>

#include "json/lenient.h"
#include "json/record.h"
#include "json/value.h"
#include "utf8/space.h"

namespace morvellan_server::plugins::events {
namespace {

constexpr std::string_view kBoundedWaitsDescription = "Refuses waits with no time limit";
constexpr std::size_t kEventCount = static_cast<std::size_t>(types::HookEvent::SessionEnd) + 1;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A non-blank text member, as written.
std::optional<std::string> usable_text(const json::Value& object, std::string_view key) {
    const std::string* text = json::lenient::text(object, key);
    if (text == nullptr || utf8::trim_space(*text).empty()) return std::nullopt;
    return *text;
}

// Only a JSON integer counts: 30.0, 3e1 and "30" are absent, as is a negative number.
std::uint64_t timeout_of(const json::Value& entry) {
    std::uint64_t secs = kDefaultTimeoutSecs;
    if (auto given = json::lenient::count(entry, "timeoutSec")) {
        secs = *given;
    } else if (auto fallback = json::lenient::count(entry, "timeout")) {
        secs = *fallback;
    }
    if (secs == 0) return 1;
    return secs > kMaxTimeoutSecs ? kMaxTimeoutSecs : secs;
}

}  // namespace

std::string cli_event_name(types::HookEvent event) {
    std::string name(types::text(event));
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

MV_JSON_UNION(HookHandler) {
    static const auto d = json::tagged_union<HookHandler>(
        "HookHandler", "type",
        {
            json::alternative<CommandHandler>("command", "Command",
                                              {
                                                  json::required<&CommandHandler::command>("command"),
                                                  json::required<&CommandHandler::timeoutSecs>("timeoutSecs"),
                                              }),
            json::alternative<BuiltinHandler>("builtin", "Builtin",
                                              {
                                                  json::required<&BuiltinHandler::name>("name"),
                                                  json::optional<&BuiltinHandler::description>("description"),
                                                  json::required<&BuiltinHandler::timeoutSecs>("timeoutSecs"),
                                              }),
            json::alternative<McpToolHandler>("mcpTool", "McpTool",
                                              {
                                                  json::required<&McpToolHandler::server>("server"),
                                                  json::required<&McpToolHandler::tool>("tool"),
                                              }),
            json::alternative<PromptHandler>("prompt", "Prompt"),
            json::alternative<AgentHandler>("agent", "Agent"),
            json::alternative<UnsupportedHandler>("unsupported", "Unsupported",
                                                  {
                                                      json::required<&UnsupportedHandler::kind>("kind"),
                                                  }),
        });
    return d;
}

MV_JSON_RECORD(PluginHook) {
    static const auto d = json::record<PluginHook>("PluginHook", {
                                                                     json::required<&PluginHook::event>("event"),
                                                                     json::optional<&PluginHook::matcher>("matcher"),
                                                                     json::required<&PluginHook::handler>("handler"),
                                                                     json::required<&PluginHook::runBy>("runBy"),
                                                                 });
    return d;
}

std::optional<HookHandler> parse_hook_entry(const json::Value& entry) {
    if (!entry.is_object()) return std::nullopt;
    const std::string* given = json::lenient::text(entry, "type");
    const std::string type = given != nullptr ? *given : "command";
    std::string folded;
    for (char c : type)
        if (c != '_') folded.push_back(ascii_lower(c));

    if (folded == "command") {
        auto command = usable_text(entry, "command");
        if (!command) return std::nullopt;
        return CommandHandler{std::move(*command), timeout_of(entry)};
    }
    if (folded == "builtin") {
        auto name = usable_text(entry, "name");
        if (!name) return std::nullopt;
        std::optional<std::string> description;
        if (*name == kBoundedWaitsName) description = std::string(kBoundedWaitsDescription);
        return BuiltinHandler{std::move(*name), std::move(description), timeout_of(entry)};
    }
    if (folded == "mcptool") {
        return McpToolHandler{json::lenient::text_or(entry, "server", ""), json::lenient::text_or(entry, "tool", "")};
    }
    if (folded == "prompt") return PromptHandler{};
    if (folded == "agent") return AgentHandler{};
    return UnsupportedHandler{type};
}

std::optional<types::HookEvent> event_of_key(std::string_view key) {
    for (std::size_t i = 0; i < kEventCount; ++i) {
        const auto event = static_cast<types::HookEvent>(i);
        const std::string_view name = types::text(event);
        if (name.size() != key.size()) continue;
        bool same = true;
        for (std::size_t j = 0; j < name.size() && same; ++j) same = ascii_lower(key[j]) == ascii_lower(name[j]);
        if (same) return event;
    }
    return std::nullopt;
}

}  // namespace morvellan_server::plugins::events
