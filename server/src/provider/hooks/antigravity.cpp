#include "provider/hooks/antigravity.h"

#include <cstdio>
#include <mutex>

#include "json/value.h"
#include "provider/hooks/commands.h"
#include "provider/mcp/relay/relay_info.h"
#include "skills/launch_dir.h"
#include "system/fs/atomic_write.h"
#include "utf8/space.h"

namespace morvellan_server::provider::hooks {
namespace {

namespace fs = std::filesystem;
using types::AgentKind;

void put_first(json::Value& by_event, const std::string& event, json::Value group) {
    json::Value& list = by_event[event];
    if (!list.is_array()) list = json::Value::array();
    list.insert(list.begin(), std::move(group));
}

json::Value command_entry(const std::string& command, std::optional<std::uint64_t> timeout) {
    json::Value entry = json::Value::object();
    entry["command"] = command;
    if (timeout) entry["timeout"] = *timeout;
    entry["type"] = "command";
    return entry;
}

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Two launches with the same hooks write the same file; they take turns.
std::mutex& write_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::uint64_t fnv1a_64(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::optional<std::string> antigravity_hooks_file(const std::vector<types::AgentHook>& hooks,
                                                  const std::optional<std::string>& system_prompt, bool folders_set) {
    json::Value by_event = plugin_hooks_object(hooks, AgentKind::Antigravity)["hooks"];
    if (system_prompt && !utf8::trim_space(*system_prompt).empty()) {
        auto command = self_command(AgentKind::Antigravity, {"--system-prompt-hook"});
        if (!command) return std::nullopt;
        put_first(by_event, "SessionStart", {{"hooks", json::Value::array({command_entry(*command, std::nullopt)})}});
    }
    if (folders_set && mcp::relay::relay_info()) {
        auto command = self_command(AgentKind::Antigravity, {"--permission-hook", "antigravity"});
        if (!command) return std::nullopt;
        json::Value group = {{"hooks", json::Value::array({command_entry(*command, 86400)})}, {"matcher", "*"}};
        put_first(by_event, "PreToolUse", std::move(group));
    }
    if (by_event.empty()) return std::nullopt;

    json::Value file = json::Value::object();
    for (const auto& [event, list] : by_event.items()) {
        const bool whole = event == "PreToolUse" || event == "PostToolUse";
        for (std::size_t i = 0; i < list.size(); ++i) {
            const json::Value& element = list[i];
            json::Value inner;
            if (whole)
                inner = json::Value::array({element});
            else if (auto found = element.find("hooks"); found != element.end())
                inner = *found;
            else
                inner = json::Value::array();
            json::Value member = json::Value::object();
            member[event] = std::move(inner);
            file["morvellan-" + lower_ascii(event) + "-" + std::to_string(i)] = std::move(member);
        }
    }
    return json::pretty_text(file);
}

std::optional<fs::path> antigravity_hooks_dir(const std::vector<types::AgentHook>& hooks,
                                              const std::optional<std::string>& system_prompt) {
    auto launch = skills::launch_dir("antigravity");
    if (!launch) return std::nullopt;
    return antigravity_hooks_dir_in(*launch, hooks, system_prompt);
}

std::optional<fs::path> antigravity_hooks_dir_in(const fs::path& launch, const std::vector<types::AgentHook>& hooks,
                                                 const std::optional<std::string>& system_prompt) {
    // A launch folder comes from the folders, so they are set.
    auto bytes = antigravity_hooks_file(hooks, system_prompt, true);
    if (!bytes) return std::nullopt;
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(fnv1a_64(*bytes)));
    const fs::path folder = launch / name;
    const fs::path file = folder / ".agents" / "hooks.json";
    std::lock_guard lock(write_mutex());
    // Atomic: a launch racing this one, or the CLI, never reads a half-written file.
    if (!system::fs::write_file_if_changed(file, *bytes)) return std::nullopt;
    return folder;
}

}  // namespace morvellan_server::provider::hooks
