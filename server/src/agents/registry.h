// The user's global custom agents, shared by the server and the agents folder's watcher. Until
// the agents subsystem is built, the list stays empty and nothing watches the folder.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/custom_agent.h"

namespace morvellan_server::agents {

inline constexpr std::string_view kLogTarget = "morvellan_server::agents";

using AgentList = std::shared_ptr<const std::vector<CustomAgent>>;

class AgentRegistry {
public:
    explicit AgentRegistry(std::filesystem::path folder) : folder_(std::move(folder)) {}

    const std::filesystem::path& folder() const { return folder_; }
    // The current list; a reload puts a new one in its place.
    AgentList agents() const {
        std::shared_lock guard(lock_);
        return agents_;
    }
    // Puts a new list in place of the current one.
    void set_agents(AgentList list) {
        std::unique_lock guard(lock_);
        agents_ = std::move(list);
    }

private:
    std::filesystem::path folder_;
    mutable std::shared_mutex lock_;
    AgentList agents_ = std::make_shared<const std::vector<CustomAgent>>();
};

// The global agents merged with those of `project_folder`/.morvellan/agents. For now only the global ones.
std::vector<CustomAgent> agents_with_project(const AgentRegistry& registry,
                                             const std::filesystem::path& project_folder);

// The registry of `config_folder`/agents, the folder created when missing (a failure is ignored).
std::shared_ptr<AgentRegistry> watch_agents_folder(const std::filesystem::path& config_folder);

}  // namespace morvellan_server::agents
