// How a permission rule is named from outside the rules: the kinds of calls the rules judge, the
// scopes rules belong to, and the reference from an approval to the rule that settled it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/declare.h"
#include "json/value_fwd.h"

namespace morvellan_server::types {

// Declaration order is the sort order of a scope's defaults.
enum class PermissionKind : std::uint8_t { Edit, Command, Folder, Web, Mcp, Screen };
MV_JSON_ENUM(PermissionKind);

// "edit", "command", ...
std::string_view text(PermissionKind kind);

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

}  // namespace morvellan_server::types

namespace morvellan_server::json {

// The adjacently tagged form: an object of `type` and `projectId` in either order, or the array
// [tag, content] of exactly two elements.
template <>
struct Codec<types::PermissionScope> {
    static bool read(Reader& r, types::PermissionScope& out);
    static void write(Writer& w, const types::PermissionScope& v);
    static bool from_value(const Value& v, types::PermissionScope& out, std::string& err);
    static void to_value(const types::PermissionScope& v, Value& out);
};

}  // namespace morvellan_server::json
