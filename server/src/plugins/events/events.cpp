#include "plugins/events/events.h"

namespace morvellan_server::plugins::events {

std::string cli_event_name(types::HookEvent event) {
    std::string name(types::text(event));
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

}  // namespace morvellan_server::plugins::events
