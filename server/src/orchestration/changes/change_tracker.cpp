#include "orchestration/changes/change_tracker.h"

namespace morvellan_server::orchestration::changes {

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

std::vector<ClaimRecord> SharedTracker::unattributed_paths(const std::vector<FileChange>& current,
                                                           const std::vector<BatchEntry>& batch,
                                                           const std::vector<std::string>& reply_files) const {
    std::lock_guard guard(lock_);
    return changes::unattributed_paths(*tracker_, current, batch, reply_files);
}

void SharedTracker::record_changes(const ClaimRecord& record, Claim decision) {
    std::lock_guard guard(lock_);
    tracker_->record_changes(record, decision);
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
