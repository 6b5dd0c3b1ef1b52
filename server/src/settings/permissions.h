// The user's permission rules: per scope, rules that let a tool call run, ask first or refuse it,
// and a fallback effect per kind of call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/declare.h"
#include "types/permission_ref.h"

namespace morvellan_server::settings {

// The vocabulary an approval shares with the rules lives with the records.
using types::ChatsScope;
using types::debug_text;
using types::EverywhereScope;
using types::PermissionKind;
using types::PermissionScope;
using types::ProjectScope;
using types::RuleRef;
using types::text;

enum class Effect : std::uint8_t { Allow, Ask, Deny };
MV_JSON_ENUM(Effect);

// "allow", "ask", "deny".
std::string_view text(Effect effect);

struct PermissionRule {
    std::string id;
    PermissionKind kind = PermissionKind::Edit;
    std::string pattern;
    Effect effect = Effect::Allow;
    bool operator==(const PermissionRule&) const = default;
};
MV_JSON_RECORD(PermissionRule);

struct ScopeRules {
    // The effect for calls of a kind that no rule settles; held (and written) in kind order.
    std::map<PermissionKind, Effect> defaults;
    // The first rule that matches decides.
    std::vector<PermissionRule> rules;
    bool operator==(const ScopeRules&) const = default;
};
MV_JSON_RECORD(ScopeRules);

struct PermissionSettings {
    ScopeRules everywhere;
    ScopeRules chats;
    // By project id; a project without an entry has an empty scope of its own.
    std::map<std::string, ScopeRules> projects;
    // The default rules have been added once.
    bool seeded = false;
    bool operator==(const PermissionSettings&) const = default;
};
MV_JSON_RECORD(PermissionSettings);

}  // namespace morvellan_server::settings
