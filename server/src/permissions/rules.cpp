#include "permissions/rules.h"

namespace morvellan_server::permissions {

std::vector<KindRules> rules_by_kind(const settings::PermissionSettings& /*permissions*/,
                                     std::optional<std::string_view> /*project_id*/) {
    return {};
}

}  // namespace morvellan_server::permissions
