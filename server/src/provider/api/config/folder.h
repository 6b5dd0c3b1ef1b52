// The folder that holds providers.json and api-keys.json: the configuration folder, handed over
// once while the server is built.
#pragma once

#include <filesystem>
#include <optional>

namespace morvellan_server::provider::api::config {

// The first folder stays; true when this call's folder was taken.
bool set_config_folder(std::filesystem::path folder);
std::optional<std::filesystem::path> config_folder();

}  // namespace morvellan_server::provider::api::config
