#include "agents/listing.h"

namespace morvellan_server::agents {

std::vector<CustomAgent> list_agents(const settings::Settings& settings, const AgentRegistry& registry,
                                     const std::optional<std::string>& project_id) {
    if (project_id) {
        if (auto project = settings::find_project(settings, *project_id))
            return agents_with_project(registry, project->path);
    }
    return *registry.agents();
}

}  // namespace morvellan_server::agents
