#include "system/fs/watcher/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "logging/thread.h"
#include "system/os_error.h"
#include "utf8/utf8.h"

namespace morvellan_server::system::fs {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "morvellan_server::system::fs";
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;

bool below(const stdfs::path& path, const stdfs::path& folder) {
    const std::string& p = path.native();
    const std::string& f = folder.native();
    return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/';
}

}  // namespace

struct Watcher::State {
    int inotify = -1;
    int wake = -1;
    Callback callback;
    WatchOptions options;
    std::atomic<bool> stopping = false;
    std::thread thread;

    mutable std::mutex mutex;  // the maps and the pending outcomes
    std::unordered_map<int, stdfs::path> folders;
    std::map<stdfs::path, int> by_path;
    std::vector<stdfs::path> roots;
    std::vector<Result<WatchEvent>> pending;

    ~State() {
        if (inotify >= 0) ::close(inotify);
        if (wake >= 0) ::close(wake);
    }

    void signal() const {
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    // Adds the folder's watch (a held mutex); 0, or the system's error number.
    int add(const stdfs::path& folder, std::uint32_t mask = kFolderMask) {
        const int wd = options.add_watch ? options.add_watch(inotify, folder.c_str(), mask)
                                         : ::inotify_add_watch(inotify, folder.c_str(), mask);
        if (wd < 0) return errno;
        if (auto old = folders.find(wd); old != folders.end() && old->second != folder) by_path.erase(old->second);
        folders[wd] = folder;
        by_path[folder] = wd;
        return 0;
    }

    // add, with a refusal queued as the callback's error. A folder gone or turned into a link
    // meanwhile is no error.
    bool add_or_report(const stdfs::path& folder) {
        const int error = add(folder);
        if (error != 0 && error != ENOENT && error != ENOTDIR && error != ELOOP) {
            pending.emplace_back(fail("Could not watch " + utf8::lossy(folder.string()) + ": " + os_error_text(error)));
            if (options.refused) options.refused(folder, error);
        }
        return error == 0;
    }

    // Watches every folder below the watched `top`, links never followed. With `report`, every
    // entry met is queued as created.
    void walk_below(const stdfs::path& top, bool report) {
        std::vector<stdfs::path> todo{top};
        while (!todo.empty()) {
            const stdfs::path folder = std::move(todo.back());
            todo.pop_back();
            std::error_code ec;
            stdfs::directory_iterator it(folder, ec);
            for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
                const stdfs::path& path = it->path();
                if (report) pending.emplace_back(WatchEvent{WatchKind::Create, {path}, false});
                std::error_code type_ec;
                if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
                if (options.skip_folder && options.skip_folder(path)) continue;
                if (add_or_report(path)) todo.push_back(path);
            }
        }
    }

    void drop_tree(const stdfs::path& top) {
        for (auto it = by_path.lower_bound(top); it != by_path.end() && (it->first == top || below(it->first, top));) {
            ::inotify_rm_watch(inotify, it->second);
            folders.erase(it->second);
            it = by_path.erase(it);
        }
    }

    void rename_tree(const stdfs::path& from, const stdfs::path& to) {
        std::vector<std::pair<stdfs::path, int>> moved;
        for (auto it = by_path.lower_bound(from);
             it != by_path.end() && (it->first == from || below(it->first, from));) {
            moved.emplace_back(to.native() + it->first.native().substr(from.native().size()), it->second);
            it = by_path.erase(it);
        }
        for (auto& [path, wd] : moved) {
            folders[wd] = path;
            by_path[path] = wd;
        }
    }

    bool is_root(const stdfs::path& path) const { return std::find(roots.begin(), roots.end(), path) != roots.end(); }

    // One read's events, turned into outcomes (a held mutex).
    void take(const char* buffer, std::size_t size) {
        for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
            inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof(inotify_event);
            at += sizeof(inotify_event) + event.len;
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                pending.emplace_back(WatchEvent{WatchKind::Other, {}, true});
                for (const stdfs::path& root : roots) walk_below(root, false);
                continue;
            }
            const auto folder = folders.find(event.wd);
            if (folder == folders.end()) continue;
            const stdfs::path base = folder->second;
            if ((event.mask & IN_IGNORED) != 0) {
                by_path.erase(base);
                folders.erase(folder);
                if (is_root(base)) {
                    std::erase(roots, base);
                    pending.emplace_back(fail("The watched folder " + utf8::lossy(base.string()) + " is gone"));
                }
                continue;
            }
            if ((event.mask & IN_DELETE_SELF) != 0) continue;
            const stdfs::path path = event.len > 0 ? base / std::string_view(name) : base;
            const bool folder_entry = (event.mask & IN_ISDIR) != 0;
            if ((event.mask & IN_MOVED_FROM) != 0) {
                pending.emplace_back(WatchEvent{WatchKind::Remove, {path}, false});
                if (folder_entry) moved_from.push_back({path, event.cookie});
            } else if ((event.mask & IN_DELETE) != 0) {
                pending.emplace_back(WatchEvent{WatchKind::Remove, {path}, false});
            } else if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                pending.emplace_back(WatchEvent{WatchKind::Create, {path}, false});
                if (!folder_entry) continue;
                if ((event.mask & IN_MOVED_TO) != 0) {
                    auto from = std::find_if(moved_from.begin(), moved_from.end(),
                                             [&](const Moving& m) { return m.cookie == event.cookie; });
                    if (from != moved_from.end()) {
                        rename_tree(from->path, path);
                        moved_from.erase(from);
                        continue;
                    }
                }
                if (!(options.skip_folder && options.skip_folder(path)) && add_or_report(path)) walk_below(path, true);
            } else if ((event.mask & IN_MODIFY) != 0) {
                pending.emplace_back(WatchEvent{WatchKind::Modify, {path}, false});
            } else {
                pending.emplace_back(WatchEvent{WatchKind::Other, {path}, false});
            }
        }
    }

    // A folder moved away whose arrival has not come, with nothing more to read, left the tree:
    // its watches would go on reporting it under its old path. (A full buffer may split a pair.)
    void settle_moves() {
        if (moved_from.empty()) return;
        pollfd more{inotify, POLLIN, 0};
        if (::poll(&more, 1, 0) > 0) return;
        for (const Moving& gone : moved_from) drop_tree(gone.path);
        moved_from.clear();
    }

    void deliver() {
        std::vector<Result<WatchEvent>> out;
        {
            std::lock_guard guard(mutex);
            out.swap(pending);
        }
        for (auto& outcome : out) {
            if (stopping.load()) return;
            callback(std::move(outcome));
        }
    }

    // The thread's body; the callback goes with the thread, also when the thread ends by itself.
    void run() {
        serve();
        callback = nullptr;
    }

    void serve() {
        std::vector<char> buffer(256 * 1024);
        deliver();
        while (!stopping.load()) {
            pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                callback(os_error(errno));
                return;
            }
            if (stopping.load()) return;
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                (void)!::read(wake, &count, sizeof count);
            }
            if ((fds[0].revents & POLLIN) != 0) {
                const ssize_t got = ::read(inotify, buffer.data(), buffer.size());
                if (got < 0 && errno != EINTR && errno != EAGAIN) {
                    callback(os_error(errno));
                    return;
                }
                if (got > 0) {
                    std::lock_guard guard(mutex);
                    take(buffer.data(), static_cast<std::size_t>(got));
                    settle_moves();
                }
            }
            deliver();
            std::lock_guard guard(mutex);
            if (roots.empty() && folders.empty() && had_root) return;
        }
    }

    bool had_root = false;
    struct Moving {
        stdfs::path path;
        std::uint32_t cookie;
    };
    std::vector<Moving> moved_from;
};

Result<std::unique_ptr<Watcher>> Watcher::start(std::string name, Callback callback, WatchOptions options) {
    auto state = std::make_shared<State>();
    state->callback = std::move(callback);
    state->options = std::move(options);
    state->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->inotify < 0) return os_error(errno);
    state->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state->wake < 0) return os_error(errno);
    // The thread owns the state as much as the watcher does: a drop from inside the callback
    // leaves the thread to finish with it.
    state->thread = MV_TRY(logging::start_thread(std::move(name), kLogTarget, [state] { state->run(); }));
    return std::unique_ptr<Watcher>(new Watcher(state));
}

Watcher::~Watcher() {
    state_->stopping.store(true);
    state_->signal();
    if (!state_->thread.joinable()) return;
    if (state_->thread.get_id() == std::this_thread::get_id())
        state_->thread.detach();
    else
        state_->thread.join();
}

Status Watcher::watch(const stdfs::path& root) {
    std::error_code ec;
    const stdfs::path absolute = stdfs::absolute(root, ec).lexically_normal();
    const stdfs::path clean =
        absolute.has_filename() || absolute == absolute.root_path() ? absolute : absolute.parent_path();
    {
        std::lock_guard guard(state_->mutex);
        // The root is the caller's: a link there is followed.
        if (const int error = state_->add(clean, kFolderMask & ~IN_DONT_FOLLOW); error != 0)
            return fail("Could not watch " + utf8::lossy(clean.string()) + ": " + os_error_text(error));
        state_->roots.push_back(clean);
        state_->had_root = true;
        state_->walk_below(clean, false);
    }
    state_->signal();
    return {};
}

std::size_t Watcher::folder_count() const {
    std::lock_guard guard(state_->mutex);
    return state_->folders.size();
}

}  // namespace morvellan_server::system::fs
