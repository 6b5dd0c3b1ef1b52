#include "types/approval.h"

#include "json/record.h"

namespace morvellan_server::types {

MV_JSON_ENUM(ApprovalStatus) {
    static const auto d = json::enumeration<ApprovalStatus>({
        {"pending", ApprovalStatus::Pending},
        {"allowed", ApprovalStatus::Allowed},
        {"denied", ApprovalStatus::Denied},
    });
    return d;
}

MV_JSON_RECORD(Approval) {
    static const auto d =
        json::record<Approval>("Approval", {
                                               json::required<&Approval::id>("id"),
                                               json::required<&Approval::title>("title"),
                                               json::required<&Approval::detail>("detail"),
                                               json::required<&Approval::status>("status"),
                                               json::defaulted<&Approval::questions>("questions").omit_if_empty(),
                                               json::defaulted<&Approval::answers>("answers").omit_if_empty(),
                                               json::optional_defaulted<&Approval::kind>("kind").omit_if_none(),
                                               json::defaulted<&Approval::suggestions>("suggestions").omit_if_empty(),
                                               json::optional_defaulted<&Approval::rule>("rule").omit_if_none(),
                                               json::defaulted<&Approval::auto_>("auto").omit_if_false(),
                                               json::optional_defaulted<&Approval::secret>("secret").omit_if_none(),
                                           });
    return d;
}

bool resolve_approval(std::vector<Approval>& approvals, std::string_view id, bool allowed,
                      std::optional<Answers> answers, std::optional<RuleRef> rule, bool auto_) {
    for (auto& a : approvals) {
        if (a.id != id) continue;
        a.answers = answers ? std::move(*answers) : Answers{};
        a.rule = std::move(rule);
        a.auto_ = auto_;
        a.status = allowed ? ApprovalStatus::Allowed : ApprovalStatus::Denied;
        return true;
    }
    return false;
}

void deny_pending_approvals(std::vector<Approval>& approvals) {
    for (auto& a : approvals) {
        if (a.status != ApprovalStatus::Pending) continue;
        a.status = ApprovalStatus::Denied;
        if (a.secret) a.secret->status = SecretStatus::Cancelled;
    }
}

}  // namespace morvellan_server::types
