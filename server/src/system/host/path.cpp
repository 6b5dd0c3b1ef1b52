#include "system/host/path.h"

#include "system/host/command_path.h"
#include "system/process/process.h"
#include "utf8/utf8.h"

namespace morvellan_server::system::host {

std::optional<std::string> effective_path() { return effective_path(*login_env()); }

std::optional<std::string> effective_path(const LoginEnv& list) {
    for (const EnvVar& var : list) {
        if (var.name == "PATH" && !var.value.empty()) return var.value;
    }
    return command_path();
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    return find_on_path(name, effective_path());
}

std::optional<std::filesystem::path> find_on_path(std::string_view name, const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    std::error_code ec;
    std::filesystem::path base = std::filesystem::current_path(ec);
    if (ec) base.clear();
    return process::find_executable(name, *path, base);
}

std::optional<std::string> find_on_path_text(std::string_view name) {
    auto found = find_on_path(name);
    if (!found) return std::nullopt;
    return utf8::lossy(found->native());
}

}  // namespace morvellan_server::system::host
