#include "orchestration/changes/change_tracker.h"

#include <array>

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

void ChangeTracker::tool_started(std::string, std::optional<std::uint64_t>, ToolPaths) {}

std::vector<std::string> ChangeTracker::tool_finished(std::string_view) { return {}; }

std::vector<std::string> ChangeTracker::turn_changes(const std::vector<FileChange>&) { return {}; }

void SharedTracker::tool_started(std::string key, std::optional<std::uint64_t> started_at, ToolPaths paths) {
    std::lock_guard guard(lock_);
    tracker_->tool_started(std::move(key), started_at, std::move(paths));
}

std::vector<std::string> SharedTracker::tool_finished(std::string_view key) {
    std::lock_guard guard(lock_);
    return tracker_->tool_finished(key);
}

std::vector<std::string> SharedTracker::turn_changes(const std::vector<FileChange>& current) {
    std::lock_guard guard(lock_);
    return tracker_->turn_changes(current);
}

void SharedTracker::replace(std::unique_ptr<ChangeTracker> tracker) {
    std::lock_guard guard(lock_);
    tracker_ = std::move(tracker);
}

const ChangeTracker* SharedTracker::current() const {
    std::lock_guard guard(lock_);
    return tracker_.get();
}

}  // namespace morvellan_server::orchestration::changes
