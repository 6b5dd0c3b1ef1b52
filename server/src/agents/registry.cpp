#include "agents/registry.h"

#include <system_error>

namespace morvellan_server::agents {

std::vector<CustomAgent> agents_with_project(const AgentRegistry& registry,
                                             const std::filesystem::path& /*project_folder*/) {
    return *registry.agents();
}

std::shared_ptr<AgentRegistry> watch_agents_folder(const std::filesystem::path& config_folder) {
    auto registry = std::make_shared<AgentRegistry>(config_folder / "agents");
    std::error_code ec;
    std::filesystem::create_directories(registry->folder(), ec);
    return registry;
}

}  // namespace morvellan_server::agents
