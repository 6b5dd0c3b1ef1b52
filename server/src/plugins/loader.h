// The plugins folder and the plugins in it: each folder with a readable manifest, its hooks and
// apps, sorted by name and marked enabled or disabled by the settings. A listing reads afresh
// every plugin whose files have changed since the last one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/declare.h"
#include "json/value.h"
#include "plugins/events/events.h"
#include "settings/settings.h"

namespace morvellan_server::plugins {

// The largest manifest, hooks or apps file read; a larger one counts as unreadable.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{16} << 20;

// The manifest names, tried in this order; only the first that is a file is read.
inline constexpr std::string_view kManifestNames[] = {".morvellan-plugin/plugin.json", ".codex-plugin/plugin.json",
                                                      "plugin.json", "hooks.json"};

struct PluginApp {
    std::string name;
    std::string id;  // "" unless a string
    bool required = false;
    bool operator==(const PluginApp&) const = default;
};
MV_JSON_RECORD(PluginApp);

struct Plugin {
    std::string id;  // the folder's name, invalid bytes as U+FFFD
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> description;
    std::string path;                       // the plugin folder, invalid bytes as U+FFFD
    std::vector<events::PluginHook> hooks;  // by event, stable
    std::vector<PluginApp> apps;            // by name, stable
    bool enabled = true;
    bool operator==(const Plugin&) const = default;
};
MV_JSON_RECORD(Plugin);

// The settings' pluginsDir trimmed when not blank, else "plugins" in the configuration folder (a
// relative "plugins" before that is recorded).
std::filesystem::path plugins_dir(const settings::Settings& settings);

// Every plugin of the folder, enabled or not, sorted by full-Unicode lower-cased name (ties keep
// the listing's order). Never fails: whatever cannot be read is left out.
std::vector<Plugin> load_plugins(const settings::Settings& settings);

// One entry of the plugins folder: a folder (links followed) with a plugin, else none.
std::optional<Plugin> load_plugin_entry(const std::filesystem::directory_entry& entry,
                                        const settings::Settings& settings);

// The plugin of a folder; none when it has no manifest or its manifest is not readable JSON.
std::optional<Plugin> load_plugin(const std::filesystem::path& folder, bool enabled);

// The first manifest name that is a regular file in the folder (links followed).
std::optional<std::filesystem::path> find_manifest(const std::filesystem::path& folder);

// The "hooks" or "apps" section: the manifest's value, or the JSON file it names (relative to the
// plugin folder), unwrapped from a member of the same key. None when absent or unreadable.
std::optional<json::Value> manifest_section(const std::filesystem::path& folder, std::optional<json::Value> value,
                                            std::string_view key);

// The apps object's members in key order; a member that is not an object gives id "", not required.
std::vector<PluginApp> apps_from_json(const json::Value& apps);

}  // namespace morvellan_server::plugins
