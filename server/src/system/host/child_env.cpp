#include "system/host/child_env.h"

#include "utf8/utf8.h"

namespace morvellan_server::system::host {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool has_mount_component(std::string_view segment) {
    while (true) {
        const std::size_t slash = segment.find('/');
        const std::string_view component = segment.substr(0, slash);
        if (component.size() >= 7 && starts_with(component, ".mount_")) return true;
        if (slash == std::string_view::npos) return false;
        segment.remove_prefix(slash + 1);
    }
}

bool is_claude_variable(std::string_view name) {
    if (name == "CLAUDECODE" || name == "CLAUDE_PID" || name == "CLAUDE_EFFORT") return true;
    if (starts_with(name, "CLAUDE_AGENT_SDK_")) return true;
    return starts_with(name, "CLAUDE_CODE_") && !starts_with(name, "CLAUDE_CODE_USE_") &&
           name != "CLAUDE_CODE_OAUTH_TOKEN";
}

}  // namespace

std::vector<process::EnvChange> child_environment() { return child_environment(process_environment()); }

std::vector<process::EnvChange> child_environment(const EnvBlock& environment) {
    std::optional<std::string> appdir;
    bool claude = false;
    for (const auto& [name, value] : environment) {
        if (name == "APPDIR" && !value.empty() && !appdir) appdir = value;
        if (name == "CLAUDECODE") claude = true;
    }
    std::vector<process::EnvChange> changes;
    for (const auto& [name, raw] : environment) {
        const std::string value = utf8::lossy(raw);
        std::string kept;
        bool foreign = false;
        std::string_view rest = value;
        while (true) {
            const std::size_t colon = rest.find(':');
            const std::string_view segment = rest.substr(0, colon);
            if ((appdir && starts_with(segment, *appdir)) || has_mount_component(segment)) {
                foreign = true;
            } else if (!segment.empty()) {
                if (!kept.empty()) kept += ':';
                kept.append(segment);
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        if (!foreign) continue;
        if (kept.empty()) {
            changes.push_back({name, std::nullopt});
        } else {
            changes.push_back({name, std::move(kept)});
        }
    }
    for (const char* name : {"APPDIR", "APPIMAGE", "ARGV0", "OWD"}) changes.push_back({name, std::nullopt});
    if (claude) {
        for (const auto& [name, value] : environment) {
            if (is_claude_variable(name)) changes.push_back({name, std::nullopt});
        }
    }
    return changes;
}

std::string expand_env_refs(std::string_view text, const EnvLookup& lookup) {
    std::string result;
    while (true) {
        const std::size_t open = text.find('%');
        if (open == std::string_view::npos) {
            result.append(text);
            return result;
        }
        const std::size_t close = text.find('%', open + 1);
        if (close == std::string_view::npos) {
            result.append(text);
            return result;
        }
        result.append(text.substr(0, open));
        const std::string_view name = text.substr(open + 1, close - open - 1);
        std::optional<std::string> value;
        if (!name.empty()) value = lookup(name);
        if (value) {
            result += *value;
        } else {
            result.append(text.substr(open, close - open + 1));
        }
        text.remove_prefix(close + 1);
    }
}

}  // namespace morvellan_server::system::host
