// The user's global custom agents, shared by the server and the agents folder's watcher: the
// current list, the one subscriber told of a changed list, and the watcher kept for the registry's
// life.
#pragma once

#include <filesystem>
#include <functional>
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
    // Told of each changed list; it must not set a subscriber itself.
    using Subscriber = std::function<void(AgentList)>;

    explicit AgentRegistry(std::filesystem::path folder,
                           AgentList agents = std::make_shared<const std::vector<CustomAgent>>())
        : folder_(std::move(folder)), agents_(std::move(agents)) {}
    AgentRegistry(const AgentRegistry&) = delete;
    AgentRegistry& operator=(const AgentRegistry&) = delete;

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
    // set_agents unless the list equals the current one; true when it was put in place. The write
    // lock is held for the comparison and the swap only.
    bool replace_if_changed(AgentList list);

    // Replaces the subscriber (none removes it), waiting while the one before runs; that one is
    // dropped after the lock is let go.
    void set_subscriber(Subscriber subscriber);
    // Calls the subscriber with the list, under the subscriber's lock (never under the list's).
    void notify(const AgentList& list) const;

    // Keeps the folder's watcher for the registry's life; the one held before is dropped.
    void keep_watcher(std::shared_ptr<void> watcher);

private:
    std::filesystem::path folder_;
    mutable std::shared_mutex lock_;
    AgentList agents_;
    mutable std::mutex subscriber_lock_;
    Subscriber subscriber_;
    std::mutex watcher_lock_;
    // Last, so that it goes first: its thread holds the registry only weakly.
    std::shared_ptr<void> watcher_;
};

// The current global list (a shared reference taken under the read lock).
AgentList current_agents(const AgentRegistry& registry);

// The desktop's subscriber to the global list's changes; a later one replaces it.
void set_change_subscriber(AgentRegistry& registry, AgentRegistry::Subscriber subscriber);

// The global agents merged with those of `project_folder`/.morvellan/agents (read afresh, and only
// those whose files lie inside the project's real folder): a project agent replaces a global one of
// exactly its name; sorted by name.
std::vector<CustomAgent> agents_with_project(const AgentRegistry& registry,
                                             const std::filesystem::path& project_folder);

}  // namespace morvellan_server::agents
