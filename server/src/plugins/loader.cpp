#include "plugins/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "json/lenient.h"
#include "json/record.h"
#include "json/value.h"
#include "plugins/file_stamps.h"
#include "plugins/hooks.h"
#include "plugins/plugins.h"
#include "system/fs/read_file.h"
#include "utf8/case.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::plugins {
namespace {

namespace stdfs = std::filesystem;

// UTF-8 JSON, none otherwise.
std::optional<json::Value> parse_json(const std::optional<std::string>& bytes) {
    if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
    auto value = json::parse(*bytes);
    if (!value) return std::nullopt;
    return std::move(value).value();
}

// A regular file of bounded size holding UTF-8 JSON: a FIFO, a device or a huge file is unreadable.
// The file is stamped before it is read, so a change while it is read shows next time.
std::optional<json::Value> read_json_file(const stdfs::path& path, FileStamps* stamps) {
    auto file = system::fs::open_regular_file(path, system::fs::Links::Follow);
    if (stamps) {
        struct stat info {};
        stamps->files.push_back(file && ::fstat(file->descriptor(), &info) == 0 ? stamp_of(path.native(), info)
                                                                                : stamp_now(path.native()));
    }
    if (!file) return std::nullopt;
    return parse_json(system::fs::read_open_file(*file, kMaxManifestBytes));
}

// The first manifest name that is a regular file, open unless it could not be opened.
struct Manifest {
    std::string path;
    std::optional<system::fs::RegularFile> file;
};

// Every turn start asks this of every plugin folder: each name is opened at once (a FIFO or a
// device opens without blocking and is then passed over), where a stat first would walk the path
// twice. Only a name that exists but cannot be opened is asked about again, by stat, so that a
// regular file that cannot be read still hides the names after it.
std::optional<Manifest> open_manifest(const stdfs::path& folder, FileStamps* stamps) {
    std::string candidate = folder.native();
    const std::size_t base = candidate.size() + 1;
    candidate.push_back('/');
    for (std::string_view name : kManifestNames) {
        candidate.resize(base);
        candidate.append(name);
        int fd = -1;
        do {
            fd = ::openat(AT_FDCWD, candidate.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        } while (fd < 0 && errno == EINTR);
        struct stat info {};
        if (fd >= 0) {
            const bool stated = ::fstat(fd, &info) == 0;
            if (stamps) stamps->files.push_back(stated ? stamp_of(candidate, info) : stamp_now(candidate));
            if (stated && S_ISREG(info.st_mode))
                return Manifest{std::move(candidate),
                                system::fs::RegularFile(fd, static_cast<std::uint64_t>(info.st_size))};
            ::close(fd);
            continue;
        }
        if (errno == ENOENT || errno == ENOTDIR) {
            if (stamps) stamps->files.push_back(missing_stamp(candidate));
            continue;
        }
        if (stamps) stamps->files.push_back(stamp_now(candidate));
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            return Manifest{std::move(candidate), std::nullopt};
    }
    return std::nullopt;
}

std::optional<std::string> trimmed_text(const json::Value& manifest, std::string_view key) {
    const std::string* text = json::lenient::text(manifest, key);
    if (text == nullptr) return std::nullopt;
    const std::string_view trimmed = utf8::trim_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The member moved out of the manifest, which needs it no more.
std::optional<json::Value> take_member(json::Value& manifest, const char* key) {
    if (!manifest.is_object()) return std::nullopt;
    auto it = manifest.find(key);
    if (it == manifest.end()) return std::nullopt;
    return std::move(*it);
}

std::string default_name(const std::string& id) {
    if (id.empty()) return "Plugin";
    const std::size_t first = utf8::char_length(id, 0);
    return utf8::full_upper(std::string_view(id).substr(0, first)) + id.substr(first);
}

std::string path_text(const stdfs::path& path) { return utf8::lossy(path.native()); }

bool is_enabled(const stdfs::directory_entry& entry, const settings::Settings& settings) {
    const std::string name = utf8::lossy(entry.path().filename().native());
    return std::find(settings.disabledPlugins.begin(), settings.disabledPlugins.end(), name) ==
           settings.disabledPlugins.end();
}

std::optional<json::Value> section_of(const stdfs::path& folder, std::optional<json::Value> value, std::string_view key,
                                      FileStamps* stamps) {
    if (!value) return std::nullopt;
    json::Value section;
    if (value->is_string()) {
        // An absolute path stands for itself when joined.
        auto read = read_json_file(folder / value->get_ref<const std::string&>(), stamps);
        if (!read) return std::nullopt;
        section = std::move(*read);
    } else {
        section = std::move(*value);
    }
    if (section.is_object()) {
        auto inner = section.find(key);
        if (inner != section.end()) return std::move(*inner);
    }
    return section;
}

std::optional<Plugin> read_plugin(const stdfs::path& folder, bool enabled, FileStamps* stamps) {
    auto found = open_manifest(folder, stamps);
    if (!found || !found->file) return std::nullopt;
    auto manifest = parse_json(system::fs::read_open_file(*found->file, kMaxManifestBytes));
    if (!manifest) return std::nullopt;

    Plugin plugin;
    plugin.id = utf8::lossy(folder.filename().native());
    plugin.name = trimmed_text(*manifest, "name").value_or(default_name(plugin.id));
    plugin.version = trimmed_text(*manifest, "version");
    plugin.description = trimmed_text(*manifest, "description");
    plugin.path = path_text(folder);
    if (auto hooks = section_of(folder, take_member(*manifest, "hooks"), "hooks", stamps);
        hooks && hooks->is_object()) {
        plugin.hooks = hooks_from_json(*hooks);
        std::stable_sort(plugin.hooks.begin(), plugin.hooks.end(),
                         [](const auto& a, const auto& b) { return a.event < b.event; });
    }
    if (auto apps = section_of(folder, take_member(*manifest, "apps"), "apps", stamps); apps && apps->is_object()) {
        plugin.apps = apps_from_json(*apps);
        std::stable_sort(plugin.apps.begin(), plugin.apps.end(),
                         [](const auto& a, const auto& b) { return a.name < b.name; });
    }
    plugin.enabled = enabled;
    return plugin;
}

// What the last listing of each plugins folder made, by plugin folder, with what it read: a
// listing keeps a plugin whose files are unchanged and drops those no longer listed.
struct Listed {
    Plugin plugin;
    FileStamps stamps;
};
using Listing = std::unordered_map<std::string, std::shared_ptr<const Listed>>;
constexpr std::size_t kListedFolders = 8;

std::mutex& listings_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::unordered_map<std::string, Listing>& listings() {
    static std::unordered_map<std::string, Listing> made;
    return made;
}

std::optional<Plugin> listed_plugin(const stdfs::path& folder, bool enabled, const Listing& last, Listing& next) {
    const auto kept = last.find(folder.native());
    if (kept != last.end() && kept->second->stamps.unchanged()) {
        next.emplace(folder.native(), kept->second);
        Plugin plugin = kept->second->plugin;
        plugin.enabled = enabled;
        return plugin;
    }
    FileStamps stamps;
    std::optional<Plugin> plugin = read_plugin(folder, enabled, &stamps);
    if (plugin && stamps.settled())
        next.emplace(folder.native(), std::make_shared<const Listed>(*plugin, std::move(stamps)));
    return plugin;
}

}  // namespace

MV_JSON_RECORD(PluginApp) {
    static const auto d = json::record<PluginApp>("PluginApp", {
                                                                   json::required<&PluginApp::name>("name"),
                                                                   json::required<&PluginApp::id>("id"),
                                                                   json::required<&PluginApp::required>("required"),
                                                               });
    return d;
}

MV_JSON_RECORD(Plugin) {
    static const auto d = json::record<Plugin>("Plugin", {
                                                             json::required<&Plugin::id>("id"),
                                                             json::required<&Plugin::name>("name"),
                                                             json::optional<&Plugin::version>("version"),
                                                             json::optional<&Plugin::description>("description"),
                                                             json::required<&Plugin::path>("path"),
                                                             json::required<&Plugin::hooks>("hooks"),
                                                             json::required<&Plugin::apps>("apps"),
                                                             json::required<&Plugin::enabled>("enabled"),
                                                         });
    return d;
}

stdfs::path plugins_dir(const settings::Settings& settings) {
    if (settings.pluginsDir) {
        const std::string_view trimmed = utf8::trim_space(*settings.pluginsDir);
        if (!trimmed.empty()) return stdfs::path(std::string(trimmed));
    }
    if (auto base = plugins_base()) return *base / "plugins";
    return "plugins";
}

std::vector<Plugin> load_plugins(const settings::Settings& settings) {
    std::vector<Plugin> plugins;
    const stdfs::path dir = plugins_dir(settings);
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) return plugins;
    Listing last;
    {
        std::lock_guard lock(listings_mutex());
        if (const auto it = listings().find(dir.native()); it != listings().end()) last = it->second;
    }
    Listing next;
    // A listing that fails part way keeps what it read.
    for (const stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (!it->is_directory(kind) || kind) continue;
        if (auto plugin = listed_plugin(it->path(), is_enabled(*it, settings), last, next))
            plugins.push_back(std::move(*plugin));
    }
    {
        std::lock_guard lock(listings_mutex());
        // Each folder the settings ever named would stay otherwise.
        if (listings().size() >= kListedFolders && !listings().contains(dir.native())) listings().clear();
        listings()[dir.native()] = std::move(next);
    }
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(plugins.size());
    for (std::size_t i = 0; i < plugins.size(); ++i) keys.emplace_back(utf8::full_lower(plugins[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Plugin> sorted;
    sorted.reserve(plugins.size());
    for (const auto& key : keys) sorted.push_back(std::move(plugins[key.second]));
    return sorted;
}

std::optional<Plugin> load_plugin_entry(const stdfs::directory_entry& entry, const settings::Settings& settings) {
    std::error_code ec;
    if (!entry.is_directory(ec) || ec) return std::nullopt;
    return load_plugin(entry.path(), is_enabled(entry, settings));
}

std::optional<Plugin> load_plugin(const stdfs::path& folder, bool enabled) {
    return read_plugin(folder, enabled, nullptr);
}

std::optional<stdfs::path> find_manifest(const stdfs::path& folder) {
    auto found = open_manifest(folder, nullptr);
    if (!found) return std::nullopt;
    return stdfs::path(std::move(found->path));
}

std::optional<json::Value> manifest_section(const stdfs::path& folder, std::optional<json::Value> value,
                                            std::string_view key) {
    return section_of(folder, std::move(value), key, nullptr);
}

std::vector<PluginApp> apps_from_json(const json::Value& apps) {
    std::vector<PluginApp> out;
    if (!apps.is_object()) return out;
    for (const auto& [name, app] : apps.items()) {
        PluginApp entry{.name = name};
        entry.id = json::lenient::text_or(app, "id", "");
        entry.required = json::lenient::is_true(app, "required");
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace morvellan_server::plugins
