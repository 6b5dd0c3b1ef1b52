#include "permissions/tilde_path.h"

#include <cstdlib>

namespace morvellan_server::permissions {

std::string tilde_path(std::string_view path) {
    const char* home = std::getenv("HOME");
    return tilde_path(path, home ? std::string_view(home) : std::string_view());
}

std::string tilde_path(std::string_view path, std::string_view home) {
    while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
    // A relative home, or "/" itself, would turn unrelated paths into home paths.
    if (home.size() < 2 || home.front() != '/') return std::string(path);
    if (path == home) return "~";
    if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/') {
        return "~" + std::string(path.substr(home.size()));
    }
    return std::string(path);
}

}  // namespace morvellan_server::permissions
