// The decision on one tool call against the permission rules, and the two ways callers read it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "permissions/call.h"
#include "settings/permissions.h"
#include "settings/settings.h"

namespace morvellan_server::permissions {

struct RuleAnswer {
    settings::RuleRef rule;
    bool allow = false;
    bool operator==(const RuleAnswer&) const = default;
};

struct AskVerdict {
    bool operator==(const AskVerdict&) const = default;
};
// No rule or default settled it, the default is ask, or it is a folder call inside the root.
struct UndecidedVerdict {
    bool operator==(const UndecidedVerdict&) const = default;
};
using RuleVerdict = std::variant<AskVerdict, UndecidedVerdict, RuleAnswer>;

struct PassVerdict {
    bool operator==(const PassVerdict&) const = default;
};
struct DenyVerdict {
    settings::RuleRef rule;
    bool operator==(const DenyVerdict&) const = default;
};
using HookVerdict = std::variant<PassVerdict, AskVerdict, DenyVerdict>;

// Deny rules, then ask rules (chat scope before everywhere), then allow rules for every target
// when the call was understood, then the defaults. A folder call wholly inside the root is
// undecided before any rule is read. Each path rule's folder is resolved once here.
RuleVerdict decide(const settings::PermissionSettings& permissions, const std::optional<std::string>& project_id,
                   std::string_view root, const PermissionCall& call,
                   const std::vector<std::filesystem::path>& skill_folders);

// Where a decision reads the chat's project and the settings from; each is called once per
// decision, and the decision runs on the copies with no lock held.
struct RuleSource {
    // The chat's project id; none for a chat without one and for a chat not found.
    std::function<std::optional<std::string>()> project_id;
    std::function<settings::Settings()> settings;
    // The launch folders whose skills copies the agents read (`skills::all_skill_folders`).
    std::vector<std::string> launch_skills;
};

// The settled answer, or none when the person is to be asked.
std::optional<RuleAnswer> answer_by_rules(const RuleSource& source, std::string_view root, const PermissionCall& call);

// A refusal denies; an ask asks only when asks are allowed; everything else, an allow included,
// passes the call on to the agent's own checks.
HookVerdict hook_verdict(const RuleSource& source, std::string_view root, const PermissionCall& call,
                         bool asks_allowed);

// The patterns offered with an approval, each once, none empty.
std::vector<std::string> suggest_patterns(const PermissionCall& call, std::string_view root);

}  // namespace morvellan_server::permissions
