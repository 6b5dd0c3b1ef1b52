#include "orchestration/changes/attribution.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "system/time.h"

namespace morvellan_server::orchestration::changes {

namespace {

constexpr std::array<std::string_view, 9> kReadOnlyTools = {
    "LS", "Read", "Grep", "Glob", "WebFetch", "WebSearch", "TodoWrite", "BashOutput", "NotebookRead"};
constexpr std::array<std::string_view, 4> kEditingTools = {"Edit", "Write", "MultiEdit", "NotebookEdit"};

bool listed(auto const& names, std::string_view name) {
    for (std::string_view n : names) {
        if (n == name) return true;
    }
    return false;
}

// A tool that may write the path at all: one writing anywhere, or one listing exactly it.
bool may_write(const ToolPaths& paths, std::string_view path) {
    if (const auto* list = std::get_if<ListedPaths>(&paths))
        return std::find(list->paths.begin(), list->paths.end(), path) != list->paths.end();
    return true;
}

// Of a tool that may write the path: whether it says so, by listing it or by its text holding the
// path or its file name.
bool names(const ToolPaths& paths, std::string_view path) {
    const auto* anywhere = std::get_if<UnlistedPaths>(&paths);
    if (!anywhere) return true;
    if (anywhere->text.find(path) != std::string::npos) return true;
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return !name.empty() && anywhere->text.find(name) != std::string::npos;
}

}  // namespace

ToolPaths tool_paths(const types::ToolCall& tool) {
    if (listed(kReadOnlyTools, tool.name)) return ListedPaths{};
    if (!listed(kEditingTools, tool.name) || tool.summary.empty()) return UnlistedPaths{tool.summary};
    ListedPaths out;
    std::string_view rest = tool.summary;
    for (std::size_t at; (at = rest.find(", ")) != std::string_view::npos; rest.remove_prefix(at + 2)) {
        out.paths.emplace_back(rest.substr(0, at));
    }
    out.paths.emplace_back(rest);
    return out;
}

TrackerClocks TrackerClocks::standard() {
    TrackerClocks clocks;
    clocks.wall_ms = [] { return system::time::now_ms(); };
    return clocks;
}

ChangeTracker::ChangeTracker(std::vector<GitFileChange> baseline, TrackerClocks clocks)
    : baseline_(std::move(baseline)), clocks_(std::move(clocks)) {
    for (std::size_t i = 0; i < baseline_.size(); ++i) baseline_at_.emplace(baseline_[i].path, i);
}

void ChangeTracker::tool_started(std::string key, std::optional<std::uint64_t> started_at, ToolPaths paths) {
    const Instant now = clocks_.monotonic();
    Instant start = now;
    if (started_at && clocks_.wall_ms) {
        const std::uint64_t wall = clocks_.wall_ms();
        const auto elapsed = std::chrono::milliseconds(wall > *started_at ? wall - *started_at : 0);
        // Before the clock's origin there is no instant: now stands in.
        if (now.time_since_epoch() >= elapsed) start = now - elapsed;
    }
    running_.try_emplace(std::move(key), Running{start, std::move(paths)});
}

std::vector<std::string> ChangeTracker::tool_finished(std::string_view key) {
    const auto it = running_.find(key);
    if (it == running_.end()) return {};
    Window closed{it->second.start, clocks_.monotonic() + std::chrono::seconds(1), std::move(it->second.paths)};
    running_.erase(it);
    finished_.push_back(closed);
    std::vector<std::string> out;
    for (auto entry = pending_.begin(); entry != pending_.end();) {
        const std::string& path = entry->first;
        Pending& seen = entry->second;
        const bool taken = std::any_of(seen.instants.begin(), seen.instants.end(), [&](Instant at) {
            return seen.unchecked ? level_at(path, at) > 0 : covered_by_new(path, at, closed);
        });
        if (taken) {
            out.push_back(path);
            entry = pending_.erase(entry);
        } else {
            seen.unchecked = false;
            ++entry;
        }
    }
    return out;
}

bool ChangeTracker::covered_by_new(std::string_view path, Instant at, const Window& closed) const {
    if (closed.start <= at && at < closed.end && may_write(closed.paths, path)) return true;
    for (const auto& [key, tool] : running_)
        if (tool.start <= at && may_write(tool.paths, path)) return true;
    return false;
}

int ChangeTracker::level_at(std::string_view path, Instant at) const {
    int level = 0;
    auto consider = [&](const ToolPaths& paths) {
        if (!may_write(paths, path)) return;
        level = std::max(level, names(paths, path) ? 2 : 1);
    };
    for (const auto& [key, tool] : running_)
        if (tool.start <= at) consider(tool.paths);
    for (const Window& window : finished_)
        if (window.start <= at && at < window.end) consider(window.paths);
    return level;
}

std::vector<std::string> ChangeTracker::changed_since_baseline(const std::vector<GitFileChange>& current) const {
    std::vector<std::string> out;
    std::unordered_set<std::string_view> now;
    for (const GitFileChange& change : current) {
        now.insert(change.path);
        const auto at = baseline_at_.find(change.path);
        if (at != baseline_at_.end()) {
            const GitFileChange& was = baseline_[at->second];
            if (was.status == change.status && was.additions == change.additions && was.deletions == change.deletions)
                continue;
        }
        out.push_back(change.path);
    }
    for (const GitFileChange& was : baseline_)
        if (!now.contains(was.path)) out.push_back(was.path);
    return out;
}

void ChangeTracker::record_changes(const ClaimRecord& record, Claim decision) {
    switch (decision) {
        case Claim::Turn: pending_.erase(record.path); break;
        case Claim::Pending: {
            Pending& seen = pending_[record.path];
            seen.instants.insert(seen.instants.end(), record.instants.begin(), record.instants.end());
            seen.unchecked = true;
            break;
        }
        case Claim::NotTurn:
            pending_.erase(record.path);
            excluded_.insert(record.path);
            break;
    }
}

std::vector<std::string> ChangeTracker::turn_changes(const std::vector<GitFileChange>& current) {
    std::vector<std::string> kept;
    for (std::string& path : changed_since_baseline(current))
        if (!is_pending(path) && !is_excluded(path)) kept.push_back(std::move(path));
    TrackerClocks clocks = std::move(clocks_);
    *this = ChangeTracker(current, std::move(clocks));
    return kept;
}

std::vector<ClaimRecord> unattributed_paths(const ChangeTracker& tracker, const std::vector<GitFileChange>& current,
                                            const std::vector<BatchEntry>& batch,
                                            const std::vector<std::string>& reply_files) {
    std::vector<ClaimRecord> out;
    for (std::string& path : tracker.changed_since_baseline(current)) {
        if (std::find(reply_files.begin(), reply_files.end(), path) != reply_files.end()) continue;
        if (tracker.is_excluded(path)) continue;
        ClaimRecord record{std::move(path), {}, 0};
        for (const BatchEntry& entry : batch) {
            const bool above = record.path.size() > entry.path.size() && record.path.starts_with(entry.path) &&
                               record.path[entry.path.size()] == '/';
            if (entry.path == record.path || above) record.instants.push_back(entry.at);
        }
        if (record.instants.empty()) {
            if (tracker.is_pending(record.path)) continue;
            for (const BatchEntry& entry : batch) record.instants.push_back(entry.at);
        }
        for (Instant at : record.instants) record.level = std::max(record.level, tracker.level_at(record.path, at));
        out.push_back(std::move(record));
    }
    return out;
}

std::vector<std::vector<Claim>> resolve_claims(const std::vector<std::vector<ClaimRecord>>& turns) {
    std::unordered_set<std::string_view> named;
    std::unordered_map<std::string_view, int> unnamed;
    for (const auto& records : turns)
        for (const ClaimRecord& record : records) {
            if (record.level == 2) named.insert(record.path);
            if (record.level == 1) ++unnamed[record.path];
        }
    std::vector<std::vector<Claim>> out;
    out.reserve(turns.size());
    for (const auto& records : turns) {
        std::vector<Claim>& decisions = out.emplace_back();
        for (const ClaimRecord& record : records) {
            if (record.level == 0) {
                decisions.push_back(Claim::Pending);
            } else if (record.level == 2) {
                decisions.push_back(Claim::Turn);
            } else {
                const bool contested = named.contains(record.path) || unnamed[record.path] >= 2;
                decisions.push_back(contested ? Claim::NotTurn : Claim::Turn);
            }
        }
    }
    return out;
}

}  // namespace morvellan_server::orchestration::changes
