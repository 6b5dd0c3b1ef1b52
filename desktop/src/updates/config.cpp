#include "updates/config.h"

#include <memory>

#include "updates/package_kind.h"

#ifndef MORVELLAN_UPDATE_ENDPOINT
#define MORVELLAN_UPDATE_ENDPOINT ""
#endif
#ifndef MORVELLAN_UPDATE_PUBLIC_KEY
#define MORVELLAN_UPDATE_PUBLIC_KEY ""
#endif
#ifndef MORVELLAN_UPDATE_CA_FILE
#define MORVELLAN_UPDATE_CA_FILE ""
#endif
#ifndef MORVELLAN_MACHINE
#define MORVELLAN_MACHINE "x86_64"
#endif

namespace morvellan::updates {

UpdateConfig built_in_config() {
    UpdateConfig config;
    config.endpoint = MORVELLAN_UPDATE_ENDPOINT;
    config.public_key = MORVELLAN_UPDATE_PUBLIC_KEY;
    config.ca_file = MORVELLAN_UPDATE_CA_FILE;
    config.can_install = [] { return running_appimage(); };
    config.machine = MORVELLAN_MACHINE;
    return config;
}

UpdateConfig config_of(const command_table::AppHandle& app) {
    if (auto registered = app.state().get<UpdateConfig>()) return *registered;
    return built_in_config();
}

}  // namespace morvellan::updates
