// The watched project: one recursive watch of its folder on a "project-watch" thread, the changed
// paths gathered into batches, and each settled batch handed to the project's running turns and
// emitted as "project-changed" with the branch and the working-tree changes.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "command_table/state.h"
#include "commands/support/emitter.h"
#include "orchestration/changes/attribution.h"
#include "result.h"
#include "system/fs/watcher/watcher.h"
#include "watch/ignore.h"

namespace morvellan_server {
class Server;
}

namespace morvellan::commands::support {

inline constexpr std::string_view kProjectWatchLogTarget = "morvellan::commands::support::project_watch";

using Instant = std::chrono::steady_clock::time_point;

// A batch settles after this long without a notice from the watcher, ignored ones included...
inline constexpr std::chrono::milliseconds kBatchQuiet{250};
// ...and at the latest this long after the loop took the notice that began it.
inline constexpr std::chrono::milliseconds kBatchLongest{1000};
// How often a watched folder that is gone is looked for.
inline constexpr std::chrono::milliseconds kGoneRootPoll{500};

// The changed paths of one batch: relative to the watch root, joined by "/", each once with the
// stamp of its latest notice, in byte order.
class PendingBatch {
public:
    // Adds the path when it lies under `root` and `rules` report it; true when it is new to the
    // batch. A path already held keeps its place and takes the newer stamp.
    bool add(const morvellan_server::watch::RootIgnoreRules& rules, const std::filesystem::path& root,
             const std::filesystem::path& absolute, Instant stamp);
    bool empty() const { return paths_.empty(); }
    // Empties the batch, handing out its entries in order.
    std::vector<morvellan_server::orchestration::changes::BatchEntry> take();

private:
    std::map<std::string, Instant> paths_;
    morvellan_server::watch::ParentVerdicts parents_;
};

// What event paths are made relative to: the folder made absolute and lexically normal (no
// trailing "/"); the folder as given when that fails.
std::filesystem::path watch_root(const std::filesystem::path& folder);

// What the "project-watch" thread keeps: git always runs in the folder as stored. The shell's
// emitter alone, not the application handle, whose managed state would keep the Server alive.
struct ProjectWatchContext {
    std::shared_ptr<const Emitter> emitter;  // none: the events are dropped
    std::string project_id;
    std::filesystem::path folder;
    std::weak_ptr<morvellan_server::Server> server;
};

// The project's watcher behind its own lock. The slot holds the only strong reference; the thread
// holds a weak one, and the thread ends once the watcher is dropped. The thread puts a new watcher
// in place when the folder comes back after it was deleted; `ended` is set when it cannot.
struct SharedWatcher {
    std::mutex lock;
    std::unique_ptr<morvellan_server::system::fs::Watcher> watcher;
    std::atomic<bool> ended = false;
};

// Starts the watcher and the detached "project-watch" thread that serves it; the watcher's error
// text, or the system's when the thread cannot start (nothing is left running then).
morvellan_server::Result<std::shared_ptr<SharedWatcher>> start_project_watch(const std::filesystem::path& folder,
                                                                             ProjectWatchContext context);

// Makes the project of that id the watched one: a no-op while it already is and its watch has not
// ended, else a new watch in the slot, the previous one dropped. "unknown project {id}", or the
// text of start_project_watch, with the slot as it was. A folder that cannot be watched is no
// error: its thread waits without emitting, for a missing folder until it is made. A watched
// folder deleted gives one "project-changed" for what went, and one with the state it is in once
// it is back and watched again.
morvellan_server::Status watch_project(morvellan_server::Server& server, const command_table::AppHandle& app,
                                       const std::string& project_id);

}  // namespace morvellan::commands::support
