// The approval cards of one agent process that wait for the user, behind their own lock.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "permissions/call.h"
#include "system/ranked_mutex.h"

namespace morvellan_server::orchestration::turn::runner {

// An approval card waiting for the user, with what answering it needs.
struct PendingApproval {
    std::string message_id;  // the reply the card is in
    std::string root;        // the project root when it was asked
    std::optional<permissions::PermissionCall> call;
    // The agent's own request, unchanged; {"hook": <approval id>} for a permission-hook card.
    json::Value request;
};

using ApprovalMap = std::map<std::string, PendingApproval, std::less<>>;

// By approval id. Its lock is a leaf: each operation takes it last and alone.
class PendingApprovals {
public:
    PendingApprovals() = default;
    PendingApprovals(const PendingApprovals&) = delete;
    PendingApprovals& operator=(const PendingApprovals&) = delete;

    // An id already there is replaced.
    void add(std::string approval_id, PendingApproval pending);
    std::optional<PendingApproval> take(std::string_view approval_id);
    // Every card, taken out.
    ApprovalMap take_all();
    // A copy of every card.
    ApprovalMap copy();

private:
    system::RankedMutex lock_{system::LockRank::Leaf};
    ApprovalMap cards_;
};

}  // namespace morvellan_server::orchestration::turn::runner
