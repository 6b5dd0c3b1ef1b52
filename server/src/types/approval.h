// Requests that wait for the user while a reply runs: permission for a tool call, answers to the
// agent's questions, or a secret to enter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/declare.h"
#include "types/permission_ref.h"
#include "types/question.h"

namespace morvellan_server::types {

enum class ApprovalStatus : std::uint8_t { Pending, Allowed, Denied };
MV_JSON_ENUM(ApprovalStatus);

// Question id to the answers given, in order. Unordered: equal maps compare equal whatever the
// order of their entries, and the written order carries no meaning.
using Answers = std::unordered_map<std::string, std::vector<std::string>>;

struct Approval {
    std::string id;
    std::string title;
    std::string detail;
    ApprovalStatus status = ApprovalStatus::Pending;
    std::vector<Question> questions;
    Answers answers;
    // Set only for calls the permission rules can judge.
    std::optional<PermissionKind> kind;
    // Patterns from which the user can make a rule of `kind` that covers this call.
    std::vector<std::string> suggestions;
    // The rule that settled the request (auto_), or the rule the user's answer created.
    std::optional<RuleRef> rule;
    bool auto_ = false;  // "auto": settled without an answer from the user
    std::optional<Secret> secret;
    bool operator==(const Approval&) const = default;
};
// Only id, title, detail and status are always written; the rest is left out when empty.
MV_JSON_RECORD(Approval);

// "approvalResolved": the approval with this id takes the decision, its answers and rule replaced
// (none given: emptied). False when the reply holds no such approval.
bool resolve_approval(std::vector<Approval>& approvals, std::string_view id, bool allowed,
                      std::optional<Answers> answers, std::optional<RuleRef> rule, bool auto_);

// The turn completed: what is still pending is denied, and its secret request cancelled.
void deny_pending_approvals(std::vector<Approval>& approvals);

}  // namespace morvellan_server::types
