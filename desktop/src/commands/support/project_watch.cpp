#include "commands/support/project_watch.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "json/codec.h"
#include "logging/thread.h"
#include "server.h"
#include "settings/settings.h"
#include "system/channel/channel.h"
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
        ms::watch::note_project_changes(*server, context.project_id, *changes, entries);
        payload.changes = std::move(*changes);
    }
    payload.paths.reserve(entries.size());
    for (const BatchEntry& entry : entries) payload.paths.push_back(entry.path);
    payload.branch = git::current_branch(context.folder);
    if (context.emitter) (*context.emitter)("project-changed", ms::json::to_text(payload));
}

void project_watch_loop(const stdfs::path& root, const std::weak_ptr<SharedWatcher>& weak, Inbox& inbox,
                        const ProjectWatchContext& context) {
    {
        const std::shared_ptr<SharedWatcher> shared = weak.lock();
        if (!shared) return;  // replaced before the thread ran
        std::lock_guard guard(shared->lock);
        ms::watch::tree::watch_path(*shared->watcher, root);
    }
    const ms::watch::RootIgnoreRules rules = ms::watch::ignore_rules(root);
    PendingBatch batch;
    std::optional<Instant> started;
    for (;;) {
        const Instant now = Clock::now();
        Instant deadline = now + std::chrono::hours(1);
        if (started) {
            const Clock::duration left = *started + kBatchLongest - now;
            if (left <= Clock::duration::zero()) {
                flush(context, batch);
                started.reset();
                continue;
            }
            deadline = now + std::min<Clock::duration>(left, kBatchQuiet);
        }
        Notice notice;
        if (!inbox.receive_until(notice, deadline)) {
            if (inbox.closed()) return;  // a pending batch goes unsent
            if (started) {
                flush(context, batch);
                started.reset();
            }
            continue;
        }
        if (!notice.outcome) {
            // The watcher lost track of something: the next refresh reads git's state anew.
            if (!started) started = notice.stamp;
            continue;
        }
        bool gained = false;
        for (const stdfs::path& path : notice.outcome->paths) gained |= batch.add(rules, root, path, notice.stamp);
        if ((gained || notice.outcome->rescan) && !started) started = notice.stamp;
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
    auto sender = std::make_shared<const InboxSender>(inbox);
    auto shared = std::make_shared<SharedWatcher>();
    shared->watcher = MV_TRY(ms::system::fs::Watcher::start(
        "project-notices",
        [sender = std::move(sender)](ms::Result<WatchEvent> outcome) {
            sender->send(Notice{Clock::now(), std::move(outcome)});
        },
        ms::watch::tree::watch_options(root)));
    std::thread thread = MV_TRY(ms::logging::start_thread(
        "project-watch", kProjectWatchLogTarget,
        [root = std::move(root), weak = std::weak_ptr<SharedWatcher>(shared), inbox = std::move(inbox),
         context = std::move(context)] { project_watch_loop(root, weak, *inbox, context); }));
    thread.detach();
    return shared;
}

ms::Status watch_project(ms::Server& server, const command_table::AppHandle& app, const std::string& project_id) {
    std::shared_ptr<void> previous;  // dropped once the slot's lock is let go
    std::lock_guard guard(server.project_watch.lock);
    std::optional<ms::ProjectWatch>& slot = server.project_watch.value;
    if (slot && slot->project_id == project_id) return {};
    const ms::types::Project project = MV_TRY(ms::settings::find_project(server.store->read_settings(), project_id));
    std::shared_ptr<SharedWatcher> watcher = MV_TRY(
        start_project_watch(project.path, ProjectWatchContext{app.state().get<Emitter>(), project_id,
                                                              stdfs::path(project.path), server.weak_from_this()}));
    if (slot) previous = std::move(slot->watcher);
    slot = ms::ProjectWatch{project_id, std::move(watcher)};
    return {};
}

}  // namespace morvellan::commands::support
