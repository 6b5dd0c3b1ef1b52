// What the updater is pointed at: the build's update server, release key and CA, the package-kind
// query and the limits. A shell may register its own as managed state (a test build does);
// otherwise the build's own holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "command_table/state.h"

namespace morvellan::updates {

struct UpdateConfig {
    // The https base of the update server; "/latest.json" is appended. Empty: none in this build.
    std::string endpoint;
    // The release key: a minisign public key in its base64 form.
    std::string public_key;
    // A PEM file trusted for the update server in place of the system's CAs; empty: the system's.
    std::string ca_file;
    // Whether this copy can install an update (the package-kind query), asked afresh each time.
    std::function<bool()> can_install;
    // The folder under which downloads go ("updates" in it); empty: the application's cache folder.
    std::filesystem::path cache;
    // The build's machine name, as `uname -m` writes it: the download's name ends in
    // "-<machine>.AppImage".
    std::string machine;
    std::chrono::seconds manifest_limit{30};
    std::chrono::seconds download_limit{1800};
    // A download stops past this many bytes.
    std::uint64_t download_cap = std::uint64_t{1} << 30;
};

// The build's own settings, with the AppImage package-kind query.
UpdateConfig built_in_config();

// The registered configuration, else the build's own.
UpdateConfig config_of(const command_table::AppHandle& app);

}  // namespace morvellan::updates
