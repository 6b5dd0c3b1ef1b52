#include "skills/launch_dir.h"

#include "folders.h"

namespace morvellan_server::skills {

std::optional<std::filesystem::path> launch_dir(std::string_view name) {
    const std::filesystem::path& cache = folders().cache;
    if (cache.empty()) return std::nullopt;
    return cache / "launch" / name;
}

}  // namespace morvellan_server::skills
