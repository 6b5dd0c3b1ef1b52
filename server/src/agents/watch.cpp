#include "agents/watch.h"

#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "agents/agent_file.h"
#include "logging/log.h"
#include "logging/thread.h"
#include "system/channel/channel.h"
#include "system/fs/watcher/watcher.h"

namespace morvellan_server::agents {
namespace {

namespace fs = std::filesystem;

struct Wake {};
using Wakes = system::channel::Channel<Wake>;

}  // namespace

// What the watcher's notices wake the thread through.
struct WatchWakes {
    Wakes channel;
};

// The folder's watcher, which the thread replaces when the folder comes back.
struct WatchedFolder {
    fs::path folder;
    std::mutex lock;
    std::unique_ptr<system::fs::Watcher> watcher;
    bool stopped = false;  // the watch was dropped: nothing is to be watched anew
};

namespace {

// How often a deleted folder is looked for.
constexpr std::chrono::milliseconds kGoneFolderPoll{500};

// Runs the hook as the scope ends, however it ends.
struct AtEnd {
    std::function<void()> hook;
    ~AtEnd() {
        if (hook) hook();
    }
};

// A watcher of the folder whose every notice and error wakes the thread; reads are never reported.
Result<std::unique_ptr<system::fs::Watcher>> start_watcher(const fs::path& folder,
                                                           const std::shared_ptr<WatchWakes>& wakes) {
    std::unique_ptr<system::fs::Watcher> watcher = MV_TRY(system::fs::Watcher::start(
        "skills-notices", [wakes](const Result<system::fs::WatchEvent>&) { wakes->channel.send(Wake{}); }));
    MV_TRY(watcher->watch(folder));
    return watcher;
}

// Whether the watcher has lost the folder (deleted, or moved away): it then watches nothing.
bool folder_lost(WatchedFolder& watched) {
    std::lock_guard guard(watched.lock);
    return !watched.stopped && watched.watcher && watched.watcher->folder_count() == 0;
}

// Waits for the folder to be there again and puts a new watcher of it in place; false when the
// watch was dropped first.
bool watch_again(const std::shared_ptr<WatchWakes>& wakes, WatchedFolder& watched) {
    for (Wake wake;;) {
        std::error_code ec;
        if (fs::is_directory(watched.folder, ec)) {
            if (auto fresh = start_watcher(watched.folder, wakes)) {
                std::unique_ptr<system::fs::Watcher> old;
                std::lock_guard guard(watched.lock);
                if (watched.stopped) return false;
                old = std::exchange(watched.watcher, std::move(*fresh));
                return true;
            }
        }
        // The lost watcher sends nothing more: only the close ends this wait early.
        (void)wakes->channel.receive_until(wake, std::chrono::steady_clock::now() + kGoneFolderPoll);
        if (wakes->channel.closed()) return false;
    }
}

void settle_loop(const std::shared_ptr<WatchWakes>& wakes, WatchedFolder& watched, const WatchSettle& settle,
                 const std::function<void()>& settled) {
    AtEnd at_end{settle.ended};
    const auto reload = [&] {
        settled();
        if (settle.reloaded) settle.reloaded();
    };
    Wake wake;
    while (wakes->channel.receive(wake)) {
        if (settle.hold) settle.hold();
        // Each notice starts the quiet time again; a closed channel ends the wait too.
        while (wakes->channel.receive_until(wake, std::chrono::steady_clock::now() + settle.quiet)) {}
        reload();
        // The loss of the folder is a notice of its own, so it is seen after the burst it ends.
        if (!folder_lost(watched)) continue;
        if (!watch_again(wakes, watched)) return;
        // What was written before the new watch was in place gave no notice.
        reload();
    }
}

}  // namespace

FolderWatch::FolderWatch(std::shared_ptr<WatchedFolder> watched, std::shared_ptr<WatchWakes> wakes, std::thread thread)
    : watched_(std::move(watched)), wakes_(std::move(wakes)), thread_(std::move(thread)) {}

FolderWatch::~FolderWatch() {
    // No notice comes once the watcher is gone; closing the channel then ends the thread's wait.
    std::unique_ptr<system::fs::Watcher> watcher;
    {
        std::lock_guard guard(watched_->lock);
        watched_->stopped = true;
        watcher = std::move(watched_->watcher);
    }
    watcher.reset();
    wakes_->channel.close();
    if (!thread_.joinable()) return;
    // The thread's reload may drop the registry's last reference, and with it this watch.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

Result<std::shared_ptr<FolderWatch>> watch_folder(const fs::path& folder, std::weak_ptr<AgentRegistry> registry,
                                                  WatchSettle settle) {
    return watch_folder_bursts(
        folder,
        [registry = std::move(registry)] {
            if (auto held = registry.lock()) reload_agents_folder(*held);
        },
        std::move(settle));
}

Result<std::shared_ptr<FolderWatch>> watch_folder_bursts(const fs::path& folder, std::function<void()> settled,
                                                         WatchSettle settle) {
    auto wakes = std::make_shared<WatchWakes>();
    auto watched = std::make_shared<WatchedFolder>();
    watched->folder = folder;
    watched->watcher = MV_TRY(start_watcher(folder, wakes));
    std::thread thread = MV_TRY(logging::start_thread(
        "skills-watch", kLogTarget, [wakes, watched, settle = std::move(settle), settled = std::move(settled)] {
            settle_loop(wakes, *watched, settle, settled);
        }));
    return std::make_shared<FolderWatch>(std::move(watched), std::move(wakes), std::move(thread));
}

void reload_agents_folder(AgentRegistry& registry) {
    auto list = std::make_shared<const std::vector<CustomAgent>>(read_agents_dir(registry.folder()));
    if (registry.replace_if_changed(list)) registry.notify(list);
}

std::shared_ptr<AgentRegistry> watch_agents_folder(const fs::path& config_folder, WatchSettle settle) {
    const fs::path folder = config_folder / "agents";
    std::error_code ec;
    fs::create_directories(folder, ec);
    auto registry = std::make_shared<AgentRegistry>(
        folder, std::make_shared<const std::vector<CustomAgent>>(read_agents_dir(folder)));
    auto watch = watch_folder(folder, registry, std::move(settle));
    if (watch)
        registry->keep_watcher(std::move(*watch));
    else
        logging::warn(kLogTarget, watch.error());
    return registry;
}

}  // namespace morvellan_server::agents
