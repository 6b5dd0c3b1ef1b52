// The user's permission rules: per scope, rules that let a tool call run, ask first or refuse it,
// and a fallback effect per kind of call; and the reference from an approval to the rule that
// settled it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/codec.h"

namespace morvellan_server::settings {

// Declaration order is the sort order of a scope's defaults.
enum class PermissionKind : std::uint8_t { Edit, Command, Folder, Web, Mcp, Screen };
MV_JSON_ENUM(PermissionKind);

enum class Effect : std::uint8_t { Allow, Ask, Deny };
MV_JSON_ENUM(Effect);

// "edit", "command", ...
std::string_view text(PermissionKind kind);
// "allow", "ask", "deny".
std::string_view text(Effect effect);

struct EverywhereScope {
    bool operator==(const EverywhereScope&) const = default;
};
// Chats that belong to no project.
struct ChatsScope {
    bool operator==(const ChatsScope&) const = default;
};
struct ProjectScope {
    std::string projectId;
    bool operator==(const ProjectScope&) const = default;
};
// Written {"type":"project","projectId":"p"}: the tag and the content stand side by side.
using PermissionScope = std::variant<EverywhereScope, ChatsScope, ProjectScope>;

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

// What settled a call: a rule of a scope, or (no rule id) the scope's default.
struct RuleRef {
    PermissionScope scope;
    std::optional<std::string> ruleId;
    bool operator==(const RuleRef&) const = default;
};
MV_JSON_RECORD(RuleRef);

// Everywhere, Chats, Project("p").
std::string debug_text(const PermissionScope& scope);
// RuleRef { scope: Project("p"), rule_id: Some("r") }, as the chat log writes it.
std::string debug_text(const RuleRef& ref);

}  // namespace morvellan_server::settings

namespace morvellan_server::json {

// The adjacently tagged form: an object of `type` and `projectId` in either order, or the array
// [tag, content] of exactly two elements.
template <>
struct Codec<settings::PermissionScope> {
    static bool read(Reader& r, settings::PermissionScope& out);
    static void write(Writer& w, const settings::PermissionScope& v);
    static bool from_value(const Value& v, settings::PermissionScope& out, std::string& err);
    static void to_value(const settings::PermissionScope& v, Value& out);
};

}  // namespace morvellan_server::json
