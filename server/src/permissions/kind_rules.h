// The per-kind summary of the permission rules that apply to one chat: the deny and ask patterns
// and whether the kind's default is deny. Agents are launched with it, and a settings save
// compares it to decide whether running agents must be retired.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/declare.h"
#include "settings/permissions.h"

namespace morvellan_server::permissions {

struct KindRules {
    // Trimmed patterns, first occurrence order, each once.
    std::vector<std::string> deny;
    std::vector<std::string> ask;
    bool defaultDeny = false;
    settings::PermissionKind kind = settings::PermissionKind::Edit;
    bool operator==(const KindRules&) const = default;
};
MV_JSON_RECORD(KindRules);

// The chat scope's rules, then the everywhere scope's: allow rules, other kinds and blank
// patterns skipped. The default comes from the chat scope, else from everywhere. None when the
// default is not deny and neither list holds a pattern.
std::optional<KindRules> kind_rules(settings::PermissionKind kind, const settings::ScopeRules& chat,
                                    const settings::ScopeRules& everywhere);

// The summaries of edit, command, folder, web and mcp, in that order, those without one left out.
// The chat scope is the project's entry when a project id is given (an empty scope when the
// project has none; it does not fall back to `chats`), else `chats`.
std::vector<KindRules> rules_by_kind(const settings::PermissionSettings& permissions,
                                     const std::optional<std::string_view>& project_id);

}  // namespace morvellan_server::permissions
