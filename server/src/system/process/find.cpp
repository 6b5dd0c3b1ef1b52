#include <sys/stat.h>
#include <unistd.h>

#include "system/process/process.h"

namespace morvellan_server::system::process {
namespace {

bool is_executable_file(const std::filesystem::path& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view path_list,
                                                     const std::filesystem::path& base) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path candidate = base / std::filesystem::path(name);
        if (is_executable_file(candidate)) return candidate;
        return std::nullopt;
    }
    while (true) {
        const std::size_t colon = path_list.find(':');
        const std::string_view entry = path_list.substr(0, colon);
        std::filesystem::path candidate = base / std::filesystem::path(entry) / std::filesystem::path(name);
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        path_list.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace morvellan_server::system::process
