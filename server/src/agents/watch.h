// Keeping the global agents current: the folder's watch, which reloads the list once per burst of
// changes, and the registry that start-up builds with it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "agents/registry.h"
#include "result.h"

namespace morvellan_server::system::fs {
class Watcher;
}

namespace morvellan_server::agents {

// How the watch settles a burst of notices; tests fill the hooks to drive and observe it.
struct WatchSettle {
    // A burst ends when no notice came for this long.
    std::chrono::milliseconds quiet{200};
    // Runs when a burst begins, before its quiet time is waited out: a test holds the burst open.
    std::function<void()> hold;
    // Runs after each burst's reload.
    std::function<void()> reloaded;
    // Runs as the thread ends.
    std::function<void()> ended;
};

struct WatchWakes;
struct WatchedFolder;

// One folder's watch: the file-system watcher, whose every notice wakes the "skills-watch"
// thread, which runs the reload once a burst has settled. A folder deleted is looked for at a low
// rate and, once it is there again, watched anew and reloaded once. Dropping it stops the watcher
// and ends the thread after its current wait or reload (joined, unless dropped on that thread
// itself).
class FolderWatch {
public:
    FolderWatch(std::shared_ptr<WatchedFolder> watched, std::shared_ptr<WatchWakes> wakes, std::thread thread);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

private:
    std::shared_ptr<WatchedFolder> watched_;
    std::shared_ptr<WatchWakes> wakes_;
    std::thread thread_;
};

// Watches the folder (and the folders below it) and reloads the registry once per settled burst,
// holding it only weakly: a registry gone means no reload. Fails with the watcher's own text,
// "Could not watch <folder>: <cause>", or the system's text when the thread cannot start; then
// nothing is left running.
Result<std::shared_ptr<FolderWatch>> watch_folder(const std::filesystem::path& folder,
                                                  std::weak_ptr<AgentRegistry> registry, WatchSettle settle = {});

// The same watch running `settled` once per settled burst instead, on the "skills-watch" thread.
Result<std::shared_ptr<FolderWatch>> watch_folder_bursts(const std::filesystem::path& folder,
                                                         std::function<void()> settled, WatchSettle settle = {});

// Reads the registry's folder again; a list that differs from the current one takes its place and
// is handed to the subscriber, after the list's lock is let go.
void reload_agents_folder(AgentRegistry& registry);

// The registry of `config_folder`/agents (created with its parents when missing; a failure is
// ignored), its list read and its watch started. A watch that cannot start is a warning, and the
// list then stays as read. Never fails.
std::shared_ptr<AgentRegistry> watch_agents_folder(const std::filesystem::path& config_folder, WatchSettle settle = {});

}  // namespace morvellan_server::agents
