// Where the plugins live by default: the configuration folder, handed over once while the server
// is built.
#pragma once

#include <filesystem>
#include <optional>

namespace morvellan_server::plugins {

// The first folder stays; true when this call's folder was taken.
bool set_plugins_base(std::filesystem::path folder);
std::optional<std::filesystem::path> plugins_base();

}  // namespace morvellan_server::plugins
