#include "agents/registry.h"

#include <algorithm>

#include "agents/agent_file.h"

namespace morvellan_server::agents {

bool AgentRegistry::replace_if_changed(AgentList list) {
    std::unique_lock guard(lock_);
    if (*agents_ == *list) return false;
    agents_ = std::move(list);
    return true;
}

void AgentRegistry::set_subscriber(Subscriber subscriber) {
    // The one before leaves with the parameter, once the lock is let go.
    {
        std::lock_guard guard(subscriber_lock_);
        subscriber_.swap(subscriber);
    }
}

void AgentRegistry::notify(const AgentList& list) const {
    std::lock_guard guard(subscriber_lock_);
    if (subscriber_) subscriber_(list);
}

void AgentRegistry::keep_watcher(std::shared_ptr<void> watcher) {
    // The one before is stopped once the lock is let go.
    {
        std::lock_guard guard(watcher_lock_);
        watcher_.swap(watcher);
    }
}

AgentList current_agents(const AgentRegistry& registry) { return registry.agents(); }

void set_change_subscriber(AgentRegistry& registry, AgentRegistry::Subscriber subscriber) {
    registry.set_subscriber(std::move(subscriber));
}

std::vector<CustomAgent> agents_with_project(const AgentRegistry& registry,
                                             const std::filesystem::path& project_folder) {
    AgentList global = registry.agents();
    const auto by_name = [](const CustomAgent& a, const CustomAgent& b) { return a.name < b.name; };
    if (!std::is_sorted(global->begin(), global->end(), by_name)) {
        auto sorted = std::make_shared<std::vector<CustomAgent>>(*global);
        sort_agents_by_name(*sorted);
        global = std::move(sorted);
    }
    std::vector<CustomAgent> project = read_project_agents(project_folder);
    // Both lists are sorted by name and hold each name once: one pass merges them, the project's
    // record taking the place of a global one of its name.
    std::vector<CustomAgent> merged;
    merged.reserve(global->size() + project.size());
    auto from_global = global->begin();
    for (CustomAgent& agent : project) {
        while (from_global != global->end() && from_global->name < agent.name) merged.push_back(*from_global++);
        if (from_global != global->end() && from_global->name == agent.name) ++from_global;
        merged.push_back(std::move(agent));
    }
    merged.insert(merged.end(), from_global, global->end());
    return merged;
}

}  // namespace morvellan_server::agents
