// File-change attribution of one turn, as the output stream uses it: tool windows open and close,
// and closing one tells which paths the window's tool changed. This default attributes no path; the
// real tracker goes behind the same interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.h"
#include "system/ranked_mutex.h"
#include "types/tool_call.h"
#include "workspace/git.h"

namespace morvellan_server::orchestration::changes {

// The paths a tool may write: exactly these (none for a read-only tool), or anywhere, with the
// tool's own text (a shell command, a background task's description) kept for the attribution.
struct ListedPaths {
    std::vector<std::string> paths;
    bool operator==(const ListedPaths&) const = default;
};
struct UnlistedPaths {
    std::string text;
    bool operator==(const UnlistedPaths&) const = default;
};
using ToolPaths = std::variant<ListedPaths, UnlistedPaths>;

// From the tool's name and summary: read-only tools list nothing, the file-editing tools list the
// summary's ", "-separated paths, every other tool may write anywhere.
ToolPaths tool_paths(const types::ToolCall& tool);

// One changed path of the working tree, and the working tree's changes of a folder.
using FileChange = workspace::git::GitFileChange;
using workspace::git::project_changes;

class ChangeTracker {
public:
    virtual ~ChangeTracker() = default;
    // Opens the window `key` (a tool call's id, or "background:" + a task's tool id) from
    // `started_at` (milliseconds since 1970; none: now).
    virtual void tool_started(std::string key, std::optional<std::uint64_t> started_at, ToolPaths paths);
    // Closes the window and returns the paths now attributed to it; none for a key with no window.
    virtual std::vector<std::string> tool_finished(std::string_view key);
    // The paths the turn changed against its baseline, in order; `current` becomes the baseline.
    virtual std::vector<std::string> turn_changes(const std::vector<FileChange>& current);
};

// The tracker of one turn, shared with its running agent and its output stream: each call holds the
// lock, a leaf, for that call alone.
class SharedTracker {
public:
    SharedTracker() = default;
    explicit SharedTracker(std::unique_ptr<ChangeTracker> tracker) : tracker_(std::move(tracker)) {}

    void tool_started(std::string key, std::optional<std::uint64_t> started_at, ToolPaths paths);
    std::vector<std::string> tool_finished(std::string_view key);
    std::vector<std::string> turn_changes(const std::vector<FileChange>& current);
    void replace(std::unique_ptr<ChangeTracker> tracker);
    // A fresh tracker whose baseline is `baseline`, unless `still_running()`, asked under the lock,
    // says a turn has begun since the baseline was read.
    template <class StillRunning>
    void restart(const std::vector<FileChange>& baseline, StillRunning still_running) {
        std::lock_guard guard(lock_);
        if (still_running()) return;
        tracker_ = std::make_unique<ChangeTracker>();
        tracker_->turn_changes(baseline);
    }
    // Which tracker is in place; for telling whether it was replaced.
    const ChangeTracker* current() const;

private:
    mutable system::RankedMutex lock_{system::LockRank::Leaf};
    std::unique_ptr<ChangeTracker> tracker_ = std::make_unique<ChangeTracker>();
};

}  // namespace morvellan_server::orchestration::changes
