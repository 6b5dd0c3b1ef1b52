#include "permissions/decide.h"

#include <algorithm>

#include "permissions/split.h"
#include "permissions/targets.h"
#include "permissions/tilde_path.h"
#include "permissions/url_host.h"
#include "skills/skill_folders.h"

namespace morvellan_server::permissions {
namespace {

using settings::Effect;
using settings::PermissionKind;
using settings::PermissionScope;
using settings::RuleRef;
using settings::ScopeRules;

struct Scope {
    const ScopeRules* rules;
    PermissionScope scope;
    // The scope's rules of the call's kind, folders resolved once for this call.
    std::vector<PreparedRule> prepared;
};

Scope prepare_scope(const ScopeRules& rules, PermissionScope scope, PermissionKind kind, std::string_view root) {
    Scope out{.rules = &rules, .scope = std::move(scope), .prepared = {}};
    for (const settings::PermissionRule& rule : rules.rules) {
        if (rule.kind == kind) out.prepared.push_back(prepare_rule(rule, root));
    }
    return out;
}

const PreparedRule* first_match(const Scope& scope, Effect effect, const RuleTarget& target) {
    for (const PreparedRule& rule : scope.prepared) {
        if (rule.rule->effect == effect && rule_matches(rule, target)) return &rule;
    }
    return nullptr;
}

bool folder_call_inside(const PermissionCall& call, std::string_view root) {
    if (call.kind != PermissionKind::Folder || call.resources.empty()) return false;
    const PathForms folder = root_forms(root);
    if (folder.path.empty()) return false;
    return std::all_of(call.resources.begin(), call.resources.end(),
                       [&](const std::string& resource) { return inside_both(pattern_forms(root, resource), folder); });
}

}  // namespace

RuleVerdict decide(const settings::PermissionSettings& permissions, const std::optional<std::string>& project_id,
                   std::string_view root, const PermissionCall& call,
                   const std::vector<std::filesystem::path>& skill_folders) {
    static const ScopeRules kEmpty;
    const ScopeRules* chat_rules = &permissions.chats;
    PermissionScope chat_scope = settings::ChatsScope{};
    if (project_id) {
        const auto entry = permissions.projects.find(*project_id);
        chat_rules = entry == permissions.projects.end() ? &kEmpty : &entry->second;
        chat_scope = settings::ProjectScope{.projectId = *project_id};
    }
    if (folder_call_inside(call, root)) return UndecidedVerdict{};

    const CallTargets targets = call_targets(call, root);
    const Scope scopes[] = {prepare_scope(*chat_rules, chat_scope, call.kind, root),
                            prepare_scope(permissions.everywhere, settings::EverywhereScope{}, call.kind, root)};

    for (Effect effect : {Effect::Deny, Effect::Ask}) {
        for (const Scope& scope : scopes) {
            for (const PreparedRule& rule : scope.prepared) {
                if (rule.rule->effect != effect) continue;
                const bool any = std::any_of(targets.targets.begin(), targets.targets.end(),
                                             [&](const RuleTarget& target) { return rule_matches(rule, target); });
                if (!any) continue;
                if (effect == Effect::Ask) return AskVerdict{};
                return RuleAnswer{.rule = RuleRef{.scope = scope.scope, .ruleId = rule.rule->id}, .allow = false};
            }
        }
    }

    if (targets.understood) {
        std::vector<PathForms> skills;
        if (call.kind == PermissionKind::Folder) {
            for (const auto& folder : skill_folders) {
                if (folder.is_absolute()) skills.push_back(root_forms(folder.string()));
            }
        }
        std::optional<RuleRef> first;
        bool all = true;
        for (const RuleTarget& target : targets.targets) {
            std::optional<RuleRef> source;
            if (const auto* path = std::get_if<PathTarget>(&target)) {
                const bool in_skill = std::any_of(skills.begin(), skills.end(), [&](const PathForms& folder) {
                    return inside_both(path->forms, folder);
                });
                if (in_skill) source = RuleRef{.scope = settings::EverywhereScope{}, .ruleId = std::nullopt};
            }
            for (const Scope& scope : scopes) {
                if (source) break;
                if (const PreparedRule* rule = first_match(scope, Effect::Allow, target)) {
                    source = RuleRef{.scope = scope.scope, .ruleId = rule->rule->id};
                }
            }
            if (!source) {
                all = false;
                break;
            }
            if (!first) first = std::move(source);
        }
        if (all && first) return RuleAnswer{.rule = std::move(*first), .allow = true};
    }

    for (const Scope& scope : scopes) {
        const auto found = scope.rules->defaults.find(call.kind);
        if (found == scope.rules->defaults.end()) continue;
        if (found->second == Effect::Ask) return UndecidedVerdict{};
        return RuleAnswer{.rule = RuleRef{.scope = scope.scope, .ruleId = std::nullopt},
                          .allow = found->second == Effect::Allow};
    }
    return UndecidedVerdict{};
}

namespace {

RuleVerdict decide_from(const RuleSource& source, std::string_view root, const PermissionCall& call) {
    const std::optional<std::string> project_id = source.project_id ? source.project_id() : std::nullopt;
    const settings::Settings settings = source.settings ? source.settings() : settings::Settings{};
    return decide(settings.permissions, project_id, root, call,
                  skills::all_skill_folders(settings, source.launch_skills));
}

}  // namespace

std::optional<RuleAnswer> answer_by_rules(const RuleSource& source, std::string_view root, const PermissionCall& call) {
    RuleVerdict verdict = decide_from(source, root, call);
    if (auto* answer = std::get_if<RuleAnswer>(&verdict)) return std::move(*answer);
    return std::nullopt;
}

HookVerdict hook_verdict(const RuleSource& source, std::string_view root, const PermissionCall& call,
                         bool asks_allowed) {
    RuleVerdict verdict = decide_from(source, root, call);
    if (auto* answer = std::get_if<RuleAnswer>(&verdict)) {
        if (!answer->allow) return DenyVerdict{.rule = std::move(answer->rule)};
        return PassVerdict{};
    }
    if (std::holds_alternative<AskVerdict>(verdict) && asks_allowed) return AskVerdict{};
    return PassVerdict{};
}

bool PermissionCall::same_call(const PermissionCall& stored, const PermissionCall& fresh, std::string_view root) {
    if (stored.kind != fresh.kind) return false;
    if (fresh.resources.empty()) return true;
    return targets_equal(call_targets(stored, root).targets, call_targets(fresh, root).targets);
}

std::vector<std::string> suggest_patterns(const PermissionCall& call, std::string_view root) {
    std::vector<std::string> out;
    auto add = [&out](std::string text) {
        if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    };
    switch (call.kind) {
        case PermissionKind::Command: {
            std::vector<std::string> keys;
            for (const std::string& line : call.resources) {
                const SplitCommand split = split_shell_command(line);
                if (!split.understood) return {};
                for (const auto& words : split.commands) keys.push_back(command_rule_key(words));
            }
            for (auto& key : keys) add(std::move(key));
            break;
        }
        case PermissionKind::Web:
            for (const std::string& url : call.resources) add(url_host(url).value_or(""));
            break;
        case PermissionKind::Mcp:
            for (const std::string& name : call.resources) add(name.substr(0, name.find('/')));
            break;
        case PermissionKind::Screen:
            for (const std::string& resource : call.resources) add(resource);
            break;
        case PermissionKind::Edit:
        case PermissionKind::Folder: {
            const PathForms folder = root_forms(root);
            for (const std::string& resource : call.resources) {
                const PathForms forms = pattern_forms(root, resource);
                if (forms.path.empty()) continue;
                if (inside_both(forms, folder)) {
                    add(".");
                } else if (call.kind == PermissionKind::Folder) {
                    add(tilde_path(forms.path));
                } else {
                    const std::filesystem::path parent = std::filesystem::path(forms.path).parent_path();
                    add(tilde_path(parent.empty() ? forms.path : parent.string()));
                }
            }
            break;
        }
    }
    return out;
}

}  // namespace morvellan_server::permissions
