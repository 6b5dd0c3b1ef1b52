// File-change attribution of one turn, as the output stream, the watcher and the turn's end use it:
// tool windows open and close, closing one tells which paths the window's tool changed, and the
// turn's end gives the rest (orchestration/changes/attribution.h).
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

#include "orchestration/changes/attribution.h"
#include "result.h"
#include "system/ranked_mutex.h"
#include "types/tool_call.h"
#include "workspace/git.h"

namespace morvellan_server::orchestration::changes {

// One changed path of the working tree, and the working tree's changes of a folder.
using FileChange = workspace::git::GitFileChange;
using workspace::git::project_changes;

// The tracker of one turn, shared with its running agent and its output stream: each call holds the
// lock, a leaf, for that call alone.
class SharedTracker {
public:
    SharedTracker() = default;
    explicit SharedTracker(std::unique_ptr<ChangeTracker> tracker) : tracker_(std::move(tracker)) {}

    void tool_started(std::string key, std::optional<std::uint64_t> started_at, ToolPaths paths);
    std::vector<std::string> tool_finished(std::string_view key);
    std::vector<std::string> turn_changes(const std::vector<FileChange>& current);
    // The watcher's side, one call under the lock each: the turn's records for a batch, and the
    // decision on one of them.
    std::vector<ClaimRecord> unattributed_paths(const std::vector<FileChange>& current,
                                                const std::vector<BatchEntry>& batch,
                                                const std::vector<std::string>& reply_files) const;
    void record_changes(const ClaimRecord& record, Claim decision);
    void replace(std::unique_ptr<ChangeTracker> tracker);
    // A fresh tracker whose baseline is `baseline`, unless `still_running()`, asked under the lock,
    // says a turn has begun since the baseline was read.
    template <class StillRunning>
    void restart(const std::vector<FileChange>& baseline, StillRunning still_running) {
        std::lock_guard guard(lock_);
        if (still_running()) return;
        tracker_ = std::make_unique<ChangeTracker>(baseline);
    }
    // Which tracker is in place; for telling whether it was replaced.
    const ChangeTracker* current() const;

private:
    mutable system::RankedMutex lock_{system::LockRank::Leaf};
    std::unique_ptr<ChangeTracker> tracker_ = std::make_unique<ChangeTracker>(std::vector<FileChange>{});
};

}  // namespace morvellan_server::orchestration::changes
