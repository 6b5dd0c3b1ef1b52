// What the resources of a call become for matching, and how one rule's pattern matches one of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "permissions/call.h"
#include "settings/permissions.h"

namespace morvellan_server::permissions {

// A path in two forms: as written, made absolute and normalised without the disk, and where it
// ends up once links are followed, through a dangling link to the file a write would create (none
// when that cannot be said). An empty lexical form denotes nothing: a relative text with no
// absolute root, or "~" with no HOME.
struct PathForms {
    std::string path;
    std::optional<std::string> real;
    bool operator==(const PathForms&) const = default;
};

struct PathTarget {
    PathForms forms;
    bool operator==(const PathTarget&) const = default;
};
struct WordsTarget {
    std::vector<std::string> words;
    bool operator==(const WordsTarget&) const = default;
};
// None when the URL's host cannot be read: every deny and ask pattern matches it, no allow pattern.
struct HostTarget {
    std::optional<std::string> host;
    bool operator==(const HostTarget&) const = default;
};
struct NameTarget {
    std::string name;
    bool operator==(const NameTarget&) const = default;
};
// A call without resources, or whose command lines hold no simple command.
struct AnyTarget {
    bool operator==(const AnyTarget&) const = default;
};
using RuleTarget = std::variant<PathTarget, WordsTarget, HostTarget, NameTarget, AnyTarget>;

struct CallTargets {
    std::vector<RuleTarget> targets;  // never empty
    // False when a command line was not fully understood, a URL's host could not be read or a
    // path could not be placed: allow rules then settle nothing.
    bool understood = true;
};

// The targets of the call's resources against the project root (touches the disk to follow links).
CallTargets call_targets(const PermissionCall& call, std::string_view root);

// The folder a path text denotes: trailing "*" and then "/" dropped; nothing left is "/" for a text
// that began with "/", else the root; "~" is HOME; the rest is taken from the root. Lexical form only.
std::string pattern_path(std::string_view root, std::string_view text);

// The same with its real form.
PathForms pattern_forms(std::string_view root, std::string_view text);

// A rule made ready for matching a call: its trimmed pattern and, for a path rule, the folder it
// denotes in both forms, resolved once.
struct PreparedRule {
    const settings::PermissionRule* rule = nullptr;
    std::string pattern;
    PathForms folder;
};
PreparedRule prepare_rule(const settings::PermissionRule& rule, std::string_view root);

// Whether the rule's pattern covers the target; compares resolved forms only. A deny or ask rule
// matches a path when either form lies inside the folder's same form, or when the path has no real
// form; an allow rule only when both forms lie inside.
bool rule_matches(const PreparedRule& rule, const RuleTarget& target);
bool rule_matches(const settings::PermissionRule& rule, const RuleTarget& target, std::string_view root);

// Pairwise equality; an unreadable host equals nothing.
bool targets_equal(const std::vector<RuleTarget>& a, const std::vector<RuleTarget>& b);

// Both forms of the path inside the folder's.
bool inside_both(const PathForms& path, const PathForms& folder);

// The root in both forms; empty when it is not an absolute path, so that it contains nothing.
PathForms root_forms(std::string_view root);

// HOME when it is an absolute path, else none.
std::optional<std::string> home_path();

}  // namespace morvellan_server::permissions
