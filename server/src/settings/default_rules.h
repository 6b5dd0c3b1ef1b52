// The command rules every new user starts with: harmless read-only commands run without asking,
// a few destructive ones always ask.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "settings/permissions.h"

namespace morvellan_server::settings {

inline constexpr std::array<std::string_view, 20> kDefaultAllowedCommands = {
    "cd",    "ls",   "pwd",  "cat",  "head", "tail", "wc",         "grep",     "rg",      "echo",
    "which", "file", "stat", "tree", "du",   "df",   "git status", "git diff", "git log", "git show",
};

inline constexpr std::array<std::string_view, 6> kDefaultAskedCommands = {
    "sudo", "rm", "git push", "git reset", "git clean", "dd",
};

// Ids of the default rules: this prefix and the pattern, unchanged.
inline constexpr std::string_view kDefaultRulePrefix = "default:";

// The 26 command rules, the allowed ones first, each call a fresh list.
std::vector<PermissionRule> default_permission_rules();

// Appends the default rules to the everywhere scope once; the seeded flag alone decides, so rules
// the user deleted later are never brought back.
void seed_default_rules(PermissionSettings& permissions);

}  // namespace morvellan_server::settings
