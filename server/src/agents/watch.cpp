#include "agents/watch.h"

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

namespace {

// Runs the hook as the scope ends, however it ends.
struct AtEnd {
    std::function<void()> hook;
    ~AtEnd() {
        if (hook) hook();
    }
};

void settle_loop(Wakes& wakes, const WatchSettle& settle, const std::function<void()>& settled) {
    AtEnd at_end{settle.ended};
    Wake wake;
    while (wakes.receive(wake)) {
        if (settle.hold) settle.hold();
        // Each notice starts the quiet time again; a closed channel ends the wait too.
        while (wakes.receive_until(wake, std::chrono::steady_clock::now() + settle.quiet)) {}
        settled();
        if (settle.reloaded) settle.reloaded();
    }
}

}  // namespace

FolderWatch::FolderWatch(std::unique_ptr<system::fs::Watcher> watcher, std::shared_ptr<WatchWakes> wakes,
                         std::thread thread)
    : watcher_(std::move(watcher)), wakes_(std::move(wakes)), thread_(std::move(thread)) {}

FolderWatch::~FolderWatch() {
    // No notice comes once the watcher is gone; closing the channel then ends the thread's wait.
    watcher_.reset();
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
    // Every notice and every error of the watcher counts as a change; reads are never reported.
    std::unique_ptr<system::fs::Watcher> watcher = MV_TRY(system::fs::Watcher::start(
        "skills-notices", [wakes](const Result<system::fs::WatchEvent>&) { wakes->channel.send(Wake{}); }));
    MV_TRY(watcher->watch(folder));
    std::thread thread = MV_TRY(logging::start_thread(
        "skills-watch", kLogTarget, [wakes, settle = std::move(settle), settled = std::move(settled)] {
            settle_loop(wakes->channel, settle, settled);
        }));
    return std::make_shared<FolderWatch>(std::move(watcher), std::move(wakes), std::move(thread));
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
