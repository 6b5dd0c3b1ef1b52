// The application's own environment, read as texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvellan_server::system::host {

// Name and value pairs in the order of the environment block, bytes as they are.
using EnvBlock = std::vector<std::pair<std::string, std::string>>;

EnvBlock process_environment();

// The variable when it is set and valid UTF-8 (possibly empty).
std::optional<std::string> getenv_text(const std::string& name);

}  // namespace morvellan_server::system::host
