#include "commands/support/project_watch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "json/codec.h"
#include "logging/log.h"
#include "logging/thread.h"
#include "server.h"
#include "settings/settings.h"
#include "system/channel/channel.h"
#include "system/os_error.h"
#include "utf8/utf8.h"
#include "watch/hand_over.h"
#include "watch/tree.h"
#include "workspace/git.h"

namespace morvellan::commands::support {

namespace ms = morvellan_server;
namespace stdfs = std::filesystem;
namespace git = morvellan_server::workspace::git;
using morvellan_server::orchestration::changes::BatchEntry;
using morvellan_server::system::fs::WatchEvent;

namespace {

using Clock = std::chrono::steady_clock;

// One outcome of the watcher, stamped when the watcher handed it over.
struct Notice {
    Instant stamp;
    ms::Result<WatchEvent> outcome = WatchEvent{};
};
using Inbox = ms::system::channel::Channel<Notice>;

// The watcher's end of the inbox: the callback owns it, so the inbox closes once the watcher has
// let its callback go.
class InboxSender {
public:
    explicit InboxSender(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
    InboxSender(const InboxSender&) = delete;
    InboxSender& operator=(const InboxSender&) = delete;
    ~InboxSender() { inbox_->close(); }
    void send(Notice notice) const { (void)inbox_->send(std::move(notice)); }

private:
    std::shared_ptr<Inbox> inbox_;
};

// `absolute` less the leading components of `root`; none when it does not lie under it.
std::optional<stdfs::path> relative_below(const stdfs::path& root, const stdfs::path& absolute) {
    auto at = absolute.begin();
    for (const stdfs::path& part : root) {
        if (at == absolute.end() || *at != part) return std::nullopt;
        ++at;
    }
    stdfs::path relative;
    for (; at != absolute.end(); ++at) relative /= *at;
    return relative;
}

void flush(const ProjectWatchContext& context, PendingBatch& batch) {
    const std::vector<BatchEntry> entries = batch.take();
    const std::shared_ptr<ms::Server> server = context.server.lock();
    if (!server) return;
    git::ProjectChanges payload{context.project_id, {}, std::nullopt, std::nullopt};
    if (ms::Result<std::vector<git::GitFileChange>> changes = git::project_changes(context.folder)) {
        ms::watch::note_project_changes(server->hand_over_services(), context.project_id, *changes, entries);
        payload.changes = std::move(*changes);
    }
    payload.paths.reserve(entries.size());
    for (const BatchEntry& entry : entries) payload.paths.push_back(entry.path);
    payload.branch = git::current_branch(context.folder);
    if (context.emitter) (*context.emitter)("project-changed", ms::json::to_text(payload));
}

// The smaller of the inotify watch limits in force here (a user namespace may hold a lower one
// than the system's); empty when neither can be read.
std::string watch_limit() {
    std::string limit;
    for (const char* file : {"/proc/sys/fs/inotify/max_user_watches", "/proc/sys/user/max_inotify_watches"}) {
        std::ifstream in(file);
        unsigned long long value = 0;
        if (in >> value && (limit.empty() || value < std::stoull(limit))) limit = std::to_string(value);
    }
    return limit;
}

// Says the first refused folder of a project watch, once for the watch limit and once for any
// other cause: the watcher goes on without them, and their changes would go unreported unsaid.
struct Refusals {
    std::atomic<bool> limit_said = false;
    std::atomic<bool> other_said = false;

    void note(const stdfs::path& folder, int error) {
        std::atomic<bool>& said = error == ENOSPC ? limit_said : other_said;
        if (said.exchange(true)) return;
        std::string text = "could not watch " + ms::utf8::lossy(folder.string()) + ": " +
                           ms::system::os_error_text(error) + "; changes below it go unreported";
        if (error == ENOSPC) {
            const std::string limit = watch_limit();
            text += ", as the inotify watch limit (fs.inotify.max_user_watches" +
                    (limit.empty() ? std::string() : ", " + limit) + ") is reached";
        }
        ms::logging::warn(kProjectWatchLogTarget, text);
    }
};

// A watcher of `root` whose callback stamps and sends on `inbox`, which closes once the watcher
// has let its callback go. Nothing is watched yet.
ms::Result<std::unique_ptr<ms::system::fs::Watcher>> start_watcher(const stdfs::path& root,
                                                                   const std::shared_ptr<Inbox>& inbox,
                                                                   const std::shared_ptr<Refusals>& refusals) {
    auto sender = std::make_shared<const InboxSender>(inbox);
    ms::system::fs::WatchOptions options = ms::watch::tree::watch_options(root);
    options.refused = [refusals](const stdfs::path& folder, int error) { refusals->note(folder, error); };
    return ms::system::fs::Watcher::start(
        "project-notices",
        [sender = std::move(sender)](ms::Result<WatchEvent> outcome) {
            sender->send(Notice{Clock::now(), std::move(outcome)});
        },
        std::move(options));
}

// Whether the watcher now watches the root (it may be missing, or refuse).
bool watch_root_of(const std::weak_ptr<SharedWatcher>& weak, const stdfs::path& root) {
    const std::shared_ptr<SharedWatcher> shared = weak.lock();
    if (!shared) return false;
    std::lock_guard guard(shared->lock);
    ms::watch::tree::watch_path(*shared->watcher, root);
    return shared->watcher->folder_count() > 0;
}

// Looks for the root at a low rate until it can be watched; false when the watch was dropped
// first, which closes the inbox. The watcher has no root meanwhile, so only the close comes.
bool wait_for_root(const std::weak_ptr<SharedWatcher>& weak, const stdfs::path& root, Inbox& inbox) {
    for (;;) {
        std::error_code ec;
        if (stdfs::is_directory(root, ec)) {
            const std::shared_ptr<SharedWatcher> shared = weak.lock();
            if (!shared) return false;
            std::lock_guard guard(shared->lock);
            if (shared->watcher->watch(root)) return true;
        }
        Notice notice;
        (void)inbox.receive_until(notice, Clock::now() + kGoneRootPoll);
        if (inbox.closed()) return false;
    }
}

// A new watcher and inbox in the place of those whose root went; none when the watch was dropped
// or no watcher can start (the watch then ends, and watching the project again starts it anew).
std::shared_ptr<Inbox> watch_anew(const std::weak_ptr<SharedWatcher>& weak, const stdfs::path& root,
                                  const std::shared_ptr<Refusals>& refusals) {
    const std::shared_ptr<SharedWatcher> shared = weak.lock();
    if (!shared) return nullptr;
    auto inbox = std::make_shared<Inbox>();
    ms::Result<std::unique_ptr<ms::system::fs::Watcher>> fresh = start_watcher(root, inbox, refusals);
    std::unique_ptr<ms::system::fs::Watcher> old;
    std::lock_guard guard(shared->lock);
    if (!fresh) {
        ms::logging::warn(kProjectWatchLogTarget,
                          "stopped watching " + ms::utf8::lossy(root.string()) + ": " + fresh.error());
        shared->ended = true;
        return nullptr;
    }
    old = std::exchange(shared->watcher, std::move(*fresh));
    return inbox;
}

// Puts the notice's paths into the batch; whether it starts one that is not yet started.
bool take_notice(const Notice& notice, const ms::watch::RootIgnoreRules& rules, const stdfs::path& root,
                 PendingBatch& batch) {
    // A watcher's error: it lost track of something, and the next refresh reads git's state anew.
    if (!notice.outcome) return true;
    bool gained = false;
    for (const stdfs::path& path : notice.outcome->paths) gained |= batch.add(rules, root, path, notice.stamp);
    return gained || notice.outcome->rescan;
}

void project_watch_loop(const stdfs::path& root, const std::weak_ptr<SharedWatcher>& weak, std::shared_ptr<Inbox> inbox,
                        const std::shared_ptr<Refusals>& refusals, const ProjectWatchContext& context) {
    if (weak.expired()) return;  // replaced before the thread ran
    if (!watch_root_of(weak, root)) {
        std::error_code ec;
        // A root that is not there yet is watched once it is; one that refuses ends the watch.
        if (stdfs::exists(root, ec)) {
            if (const std::shared_ptr<SharedWatcher> shared = weak.lock()) shared->ended = true;
            return;
        }
        if (!wait_for_root(weak, root, *inbox)) return;
    }
    ms::watch::RootIgnoreRules rules = ms::watch::ignore_rules(root);
    PendingBatch batch;
    // When the loop took the batch's first notice: a backlog's notices are all old when taken,
    // and timing them from their stamps would flush them one by one.
    std::optional<Instant> started;
    const auto flush_all = [&] {
        // What the inbox holds by now joins the batch, so a backlog costs one flush.
        std::deque<Notice> queued;
        inbox->try_receive_all(queued);
        for (const Notice& notice : queued) (void)take_notice(notice, rules, root, batch);
        flush(context, batch);
        started.reset();
    };
    for (;;) {
        const Instant now = Clock::now();
        Instant deadline = now + std::chrono::hours(1);
        if (started) {
            const Clock::duration left = *started + kBatchLongest - now;
            if (left <= Clock::duration::zero()) {
                flush_all();
                continue;
            }
            deadline = now + std::min<Clock::duration>(left, kBatchQuiet);
        }
        Notice notice;
        if (inbox->receive_until(notice, deadline)) {
            if (take_notice(notice, rules, root, batch) && !started) started = Clock::now();
            continue;
        }
        if (!inbox->closed()) {
            if (started) flush_all();
            continue;
        }
        if (weak.expired()) return;  // the watch was dropped: a pending batch goes unsent
        // The watcher ended by itself, its root gone: what it saw go is said, and the root is
        // watched again once it is back.
        flush_all();
        inbox = watch_anew(weak, root, refusals);
        if (!inbox || !wait_for_root(weak, root, *inbox)) return;
        rules = ms::watch::ignore_rules(root);
        // What was written before the new watch gave no notice: a batch settles with the state it
        // is in, joined by what is still being written (a clone, say).
        started = Clock::now();
    }
}

}  // namespace

bool PendingBatch::add(const ms::watch::RootIgnoreRules& rules, const stdfs::path& root, const stdfs::path& absolute,
                       Instant stamp) {
    // The watcher's paths are the root, a "/" and the rest: taken as text, without making paths.
    const std::string& whole = absolute.native();
    const std::string_view top = root.native();
    std::string key;
    if (!top.empty() && top.back() != '/' && whole.size() > top.size() + 1 && whole.starts_with(top) &&
        whole[top.size()] == '/' && ms::watch::is_plain_relative(std::string_view(whole).substr(top.size() + 1))) {
        const std::string_view relative = std::string_view(whole).substr(top.size() + 1);
        if (!ms::watch::is_reportable_text(rules, whole, relative, &parents_)) return false;
        key = ms::utf8::lossy(relative);
    } else {
        const std::optional<stdfs::path> relative = relative_below(root, absolute);
        if (!relative || !ms::watch::is_reportable_change(rules, absolute, *relative, &parents_)) return false;
        key = ms::watch::slash_path(*relative);
    }
    const auto [at, inserted] = paths_.try_emplace(std::move(key), stamp);
    if (!inserted) at->second = stamp;
    return inserted;
}

std::vector<BatchEntry> PendingBatch::take() {
    std::vector<BatchEntry> entries;
    entries.reserve(paths_.size());
    for (auto& [path, stamp] : paths_) entries.push_back({path, stamp});
    paths_.clear();
    return entries;
}

stdfs::path watch_root(const stdfs::path& folder) {
    std::error_code ec;
    const stdfs::path absolute = stdfs::absolute(folder, ec);
    if (ec) return folder;
    const stdfs::path normal = absolute.lexically_normal();
    return normal.has_filename() || normal == normal.root_path() ? normal : normal.parent_path();
}

ms::Result<std::shared_ptr<SharedWatcher>> start_project_watch(const stdfs::path& folder, ProjectWatchContext context) {
    stdfs::path root = watch_root(folder);
    auto inbox = std::make_shared<Inbox>();
    auto refusals = std::make_shared<Refusals>();
    auto shared = std::make_shared<SharedWatcher>();
    shared->watcher = MV_TRY(start_watcher(root, inbox, refusals));
    std::thread thread = MV_TRY(ms::logging::start_thread(
        "project-watch", kProjectWatchLogTarget,
        [root = std::move(root), weak = std::weak_ptr<SharedWatcher>(shared), inbox = std::move(inbox),
         refusals = std::move(refusals), context = std::move(context)]() mutable {
            project_watch_loop(root, weak, std::move(inbox), refusals, context);
        }));
    thread.detach();
    return shared;
}

ms::Status watch_project(ms::Server& server, const command_table::AppHandle& app, const std::string& project_id) {
    std::shared_ptr<void> previous;  // dropped once the slot's lock is let go
    std::lock_guard guard(server.project_watch.lock);
    std::optional<ms::ProjectWatch>& slot = server.project_watch.value;
    if (slot && slot->project_id == project_id && !std::static_pointer_cast<SharedWatcher>(slot->watcher)->ended.load())
        return {};
    const ms::types::Project project = MV_TRY(ms::settings::find_project(server.store->read_settings(), project_id));
    std::shared_ptr<SharedWatcher> watcher = MV_TRY(
        start_project_watch(project.path, ProjectWatchContext{app.state().get<Emitter>(), project_id,
                                                              stdfs::path(project.path), server.weak_from_this()}));
    if (slot) previous = std::move(slot->watcher);
    slot = ms::ProjectWatch{project_id, std::move(watcher)};
    return {};
}

}  // namespace morvellan::commands::support
