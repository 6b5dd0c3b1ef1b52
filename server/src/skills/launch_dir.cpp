#include "skills/launch_dir.h"

#include <mutex>

namespace morvellan_server::skills {
namespace {

std::mutex& cache_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::filesystem::path>& cache_folder() {
    static std::optional<std::filesystem::path> folder;
    return folder;
}

}  // namespace

void set_cache_folder(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(cache_mutex());
    cache_folder() = std::move(folder);
}

std::optional<std::filesystem::path> launch_dir(std::string_view name) {
    std::lock_guard lock(cache_mutex());
    if (!cache_folder()) return std::nullopt;
    return *cache_folder() / "launch" / name;
}

}  // namespace morvellan_server::skills
