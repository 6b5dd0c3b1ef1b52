// Settings written as short rows, verdicts shown as short texts, and a real tree with links.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "permissions/decide.h"
#include "settings/permissions.h"
#include "support/test_dir.h"

namespace morvellan_server::permissions::test_rows {

using settings::Effect;
using settings::PermissionKind;

// One rule: scope 'e' (everywhere), 'c' (chats) or 'p' (project "p1").
struct R {
    char scope;
    std::string id;
    PermissionKind kind;
    std::string pattern;
    Effect effect;
};
struct D {
    char scope;
    PermissionKind kind;
    Effect effect;
};

inline settings::ScopeRules& scope_of(settings::PermissionSettings& s, char scope) {
    if (scope == 'e') return s.everywhere;
    if (scope == 'c') return s.chats;
    return s.projects["p1"];
}

inline settings::PermissionSettings settings_of(const std::vector<R>& rules, const std::vector<D>& defaults = {}) {
    settings::PermissionSettings s;
    for (const R& r : rules) {
        scope_of(s, r.scope).rules.push_back({.id = r.id, .kind = r.kind, .pattern = r.pattern, .effect = r.effect});
    }
    for (const D& d : defaults) scope_of(s, d.scope).defaults[d.kind] = d.effect;
    return s;
}

inline std::string scope_text(const settings::PermissionScope& scope) {
    if (std::holds_alternative<settings::EverywhereScope>(scope)) return "e";
    if (std::holds_alternative<settings::ChatsScope>(scope)) return "c";
    return "p:" + std::get<settings::ProjectScope>(scope).projectId;
}

// "deny e r1", "allow p:p1 -", "ask", "undecided".
inline std::string shown(const RuleVerdict& verdict) {
    if (std::holds_alternative<AskVerdict>(verdict)) return "ask";
    if (std::holds_alternative<UndecidedVerdict>(verdict)) return "undecided";
    const auto& answer = std::get<RuleAnswer>(verdict);
    return std::string(answer.allow ? "allow " : "deny ") + scope_text(answer.rule.scope) + " " +
           answer.rule.ruleId.value_or("-");
}

inline std::string shown(const HookVerdict& verdict) {
    if (std::holds_alternative<PassVerdict>(verdict)) return "pass";
    if (std::holds_alternative<AskVerdict>(verdict)) return "ask";
    const auto& deny = std::get<DenyVerdict>(verdict);
    return "deny " + scope_text(deny.rule.scope) + " " + deny.rule.ruleId.value_or("-");
}

// Under the test's folder T: home H (with .ssh/id_rsa and a skills folder), project P with build,
// buildx and src, links P/link -> H/.ssh, P/etc -> /etc, P/out -> T/outside, P/dangling -> nowhere.
struct Tree {
    std::filesystem::path top, home, project, outside;

    static Tree make() {
        Tree t;
        t.top = std::filesystem::canonical(morvellan_test::test_dir()) / "tree";
        t.home = t.top / "home";
        t.project = t.top / "proj";
        t.outside = t.top / "outside";
        for (const auto& dir : {t.home / ".ssh", t.home / ".claude/skills/s", t.project / "build", t.project / "buildx",
                                t.project / "src", t.outside}) {
            std::filesystem::create_directories(dir);
        }
        std::ofstream(t.home / ".ssh/id_rsa") << "key";
        std::ofstream(t.project / "src/a.c") << "int x;";
        std::filesystem::create_directory_symlink(t.home / ".ssh", t.project / "link");
        std::filesystem::create_directory_symlink("/etc", t.project / "etc");
        std::filesystem::create_directory_symlink(t.outside, t.project / "out");
        std::filesystem::create_symlink(t.top / "nowhere", t.project / "dangling");
        return t;
    }

    // "{P}", "{H}" and "{T}" replaced by the project, home and top folders.
    std::string expand(std::string text) const {
        for (const auto& [key, value] :
             {std::pair{std::string("{P}"), project.string()}, std::pair{std::string("{H}"), home.string()},
              std::pair{std::string("{T}"), top.string()}}) {
            for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
        }
        return text;
    }
};

}  // namespace morvellan_server::permissions::test_rows
