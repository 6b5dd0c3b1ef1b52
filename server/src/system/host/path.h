// The PATH for launched programs and the search for a program on it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "system/host/login_env.h"

namespace morvellan_server::system::host {

// The login shell's PATH when it has a non-empty one, else the merged command PATH.
std::optional<std::string> effective_path();
std::optional<std::string> effective_path(const LoginEnv& list);

// The first match on that PATH, from the current folder; a name with "/" is taken relative to it.
std::optional<std::filesystem::path> find_on_path(std::string_view name);
std::optional<std::filesystem::path> find_on_path(std::string_view name, const std::optional<std::string>& path);
std::optional<std::string> find_on_path_text(std::string_view name);

}  // namespace morvellan_server::system::host
