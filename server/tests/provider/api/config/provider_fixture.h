// What the provider-list and model tests share: the configuration folder, no keyring (so keys go
// to api-keys.json), and providers built in a line.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "provider/api/config/folder.h"
#include "provider/api/config/providers.h"
#include "support/test_dir.h"

namespace morvellan_test {

// The configuration folder is set once per process; CTest runs each test in its own.
inline std::filesystem::path use_config_folder() {
    morvellan_server::provider::api::config::set_config_folder(test_dir() / "config");
    std::filesystem::create_directories(test_dir() / "config");
    return *morvellan_server::provider::api::config::config_folder();
}

// No session bus to be found: no address, no display, an empty runtime folder.
inline void without_bus() {
    const std::filesystem::path runtime = test_dir() / "no-bus-runtime";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
}

inline morvellan_server::provider::api::config::ApiProvider api_provider(std::string id, std::string name,
                                                                         std::string base_url,
                                                                         std::vector<std::string> models = {}) {
    morvellan_server::provider::api::config::ApiProvider p{
        .id = std::move(id), .name = std::move(name), .baseUrl = std::move(base_url)};
    for (auto& m : models) p.models.push_back({std::move(m), std::nullopt});
    return p;
}

}  // namespace morvellan_test
