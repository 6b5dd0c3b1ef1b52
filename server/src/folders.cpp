#include "folders.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace morvellan_server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderName = "morvellan";
constexpr std::string_view kAppIdentifier = "dev.morvellan.ade";

fs::path comparable(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
    return normal;
}

fs::path absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    return value;
}

fs::path base(const char* variable, const char* under_home_1, const char* under_home_2) {
    if (fs::path set = absolute_env(variable); !set.empty()) return set;
    fs::path home = absolute_env("HOME");
    if (home.empty()) return {};
    home /= under_home_1;
    if (under_home_2 != nullptr) home /= under_home_2;
    return home;
}

struct Cell {
    std::once_flag once;
    Folders value;
    std::atomic<bool> set{false};
};

// Never destroyed: process-long threads (the relay, the pool's sync) read it during static
// destruction at the process's exit.
Cell& cell() {
    static auto* const c = new Cell;
    return *c;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return comparable(a) == comparable(b); }

Folders Folders::create(const fs::path& roaming_base, const fs::path& data_base, const fs::path& cache_base) {
    Folders f;
    f.config = roaming_base / kFolderName;
    f.data = data_base / kFolderName;
    if (same_path(f.data, f.config)) f.data = f.config / "data";
    f.cache = cache_base / kFolderName;
    // Equal to the data folder as first derived too: with one base for everything the cache then
    // sits under the data folder that moved under the configuration folder.
    if (same_path(f.cache, f.data) || same_path(f.cache, data_base / kFolderName)) f.cache = f.data / "cache";
    f.state = f.data;
    f.logs = f.data / "logs";
    return f;
}

BaseFolders base_folders() {
    return BaseFolders{base("XDG_CONFIG_HOME", ".config", nullptr), base("XDG_DATA_HOME", ".local", "share"),
                       base("XDG_CACHE_HOME", ".cache", nullptr)};
}

Folders default_folders() {
    const BaseFolders b = base_folders();
    return Folders::create(b.roaming, b.data, b.cache);
}

fs::path app_local_data_dir() { return base_folders().data / kAppIdentifier; }

fs::path old_app_config_dir() { return base_folders().roaming / kAppIdentifier; }

const Folders& folders() {
    Cell& c = cell();
    std::call_once(c.once, [] {});
    return c.value;
}

bool folders_are_set() { return cell().set.load(std::memory_order_acquire); }

bool set_folders(Folders value) {
    Cell& c = cell();
    bool took = false;
    std::call_once(c.once, [&] {
        c.value = std::move(value);
        took = true;
        c.set.store(true, std::memory_order_release);
    });
    return took;
}

}  // namespace morvellan_server
