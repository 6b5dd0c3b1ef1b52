#include "orchestration/turn/runner/pending_approvals.h"

#include <mutex>
#include <utility>

namespace morvellan_server::orchestration::turn::runner {

void PendingApprovals::add(std::string approval_id, PendingApproval pending) {
    std::lock_guard lock(lock_);
    cards_.insert_or_assign(std::move(approval_id), std::move(pending));
}

std::optional<PendingApproval> PendingApprovals::take(std::string_view approval_id) {
    std::lock_guard lock(lock_);
    auto it = cards_.find(approval_id);
    if (it == cards_.end()) return std::nullopt;
    PendingApproval pending = std::move(it->second);
    cards_.erase(it);
    return pending;
}

ApprovalMap PendingApprovals::take_all() {
    ApprovalMap taken;
    std::lock_guard lock(lock_);
    taken.swap(cards_);
    return taken;
}

ApprovalMap PendingApprovals::copy() {
    std::lock_guard lock(lock_);
    return cards_;
}

}  // namespace morvellan_server::orchestration::turn::runner
