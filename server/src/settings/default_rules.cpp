#include "settings/default_rules.h"

#include <string>

namespace morvellan_server::settings {

std::vector<PermissionRule> default_permission_rules() {
    std::vector<PermissionRule> rules;
    rules.reserve(kDefaultAllowedCommands.size() + kDefaultAskedCommands.size());
    const auto add = [&](std::string_view pattern, Effect effect) {
        rules.push_back({std::string(kDefaultRulePrefix) + std::string(pattern), PermissionKind::Command,
                         std::string(pattern), effect});
    };
    for (const auto pattern : kDefaultAllowedCommands) add(pattern, Effect::Allow);
    for (const auto pattern : kDefaultAskedCommands) add(pattern, Effect::Ask);
    return rules;
}

void seed_default_rules(PermissionSettings& permissions) {
    if (permissions.seeded) return;
    permissions.seeded = true;
    auto defaults = default_permission_rules();
    auto& rules = permissions.everywhere.rules;
    rules.insert(rules.end(), std::make_move_iterator(defaults.begin()), std::make_move_iterator(defaults.end()));
}

}  // namespace morvellan_server::settings
