// The permission rules of one chat scope, summarised per kind for an agent's launch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/permissions.h"

namespace morvellan_server::permissions {

struct KindRules {
    std::vector<std::string> deny;
    std::vector<std::string> ask;
    bool defaultDeny = false;
    settings::PermissionKind kind = settings::PermissionKind::Edit;
    bool operator==(const KindRules&) const = default;
};

// The summaries for the project's scope (the chats scope without a project) and the everywhere
// scope. Answers none until the rules summary lands.
std::vector<KindRules> rules_by_kind(const settings::PermissionSettings& permissions,
                                     std::optional<std::string_view> project_id);

}  // namespace morvellan_server::permissions
