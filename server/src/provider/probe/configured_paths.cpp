#include "provider/probe/configured_paths.h"

#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/probe/text.h"
#include "settings/keepers.h"

namespace morvellan_server::provider::probe {

namespace {

struct ConfiguredPaths {
    std::mutex lock;
    std::vector<std::pair<types::AgentKind, std::string>> entries;
};

ConfiguredPaths& configured() {
    static ConfiguredPaths paths;
    return paths;
}

[[maybe_unused]] const bool kKept =
    settings::keep_copy([](const settings::Settings& settings) { set_configured_paths(settings.agentPaths); });

}  // namespace

void set_configured_paths(const settings::AgentMap& paths) {
    std::vector<std::pair<types::AgentKind, std::string>> entries;
    for (const auto& [kind, path] : paths) {
        const std::string_view value = trim_white(path);
        if (!value.empty()) entries.emplace_back(kind, std::string(value));
    }
    ConfiguredPaths& list = configured();
    std::lock_guard guard(list.lock);
    list.entries = std::move(entries);
}

std::optional<std::string> configured_path(types::AgentKind kind) {
    ConfiguredPaths& list = configured();
    std::lock_guard guard(list.lock);
    for (const auto& [entry_kind, path] : list.entries) {
        if (entry_kind == kind) return path;
    }
    return std::nullopt;
}

}  // namespace morvellan_server::provider::probe
