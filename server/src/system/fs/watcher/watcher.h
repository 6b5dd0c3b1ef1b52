// Recursive watching of folders on inotify, with events and errors handed to one callback on the
// watcher's own named thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "result.h"

namespace morvellan_server::system::fs {

enum class WatchKind : std::uint8_t { Create, Modify, Remove, Other };

struct WatchEvent {
    WatchKind kind = WatchKind::Other;
    std::vector<std::filesystem::path> paths;  // absolute, as the file system names them (any bytes)
    bool rescan = false;                       // events were lost: whatever is watched may have changed
    bool operator==(const WatchEvent&) const = default;
};

struct WatchOptions {
    // A folder below a root that is neither watched nor walked (node_modules, say); none enters all.
    std::function<bool(const std::filesystem::path& folder)> skip_folder;
    // inotify_add_watch, replaced by tests to refuse a watch.
    std::function<int(int fd, const char* path, std::uint32_t mask)> add_watch;
    // Told of each folder below a root that could not be watched, with the system's error number,
    // besides the callback's error; it runs with the watcher's lock held, so it must not call back.
    std::function<void(const std::filesystem::path& folder, int error)> refused;
};

// One inotify instance with one watch per folder. A folder created or moved in is watched and
// walked, its entries reported as created; one renamed inside keeps its watches under the new
// path; one moved out loses them. Links below a root are never followed. A lost queue gives one
// event with the rescan flag and a walk that watches what is missing. A folder that cannot be
// watched is an error to the callback naming it, and the rest goes on; a root that is removed is
// an error too, and with no root left the thread ends.
class Watcher {
public:
    using Callback = std::function<void(Result<WatchEvent>)>;

    // Starts the thread ("name" as its name); fails when inotify or the thread cannot start.
    static Result<std::unique_ptr<Watcher>> start(std::string name, Callback callback, WatchOptions options = {});

    // Stops the watch. Once it returns no callback runs, except when it runs on the watcher's
    // own thread (from inside the callback): that thread then ends after the callback returns.
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Watches the folder and every folder below it. Fails when the root itself cannot be watched;
    // a folder below it that cannot is an error to the callback.
    Status watch(const std::filesystem::path& root);

    // How many folders are watched now.
    std::size_t folder_count() const;

    struct State;

private:
    explicit Watcher(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace morvellan_server::system::fs
