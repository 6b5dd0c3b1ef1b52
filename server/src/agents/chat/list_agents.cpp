// The server's listing of the custom agents, for a project or alone.
#include "agents/listing.h"
#include "server.h"

namespace morvellan_server {

std::vector<agents::CustomAgent> Server::list_agents(const std::optional<std::string>& project_id) {
    return agents::list_agents(store->read_settings(), *custom_agents, project_id);
}

}  // namespace morvellan_server
