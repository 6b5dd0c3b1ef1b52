#include "permissions/kind_rules.h"

#include <algorithm>

#include "json/record.h"
#include "utf8/space.h"

namespace morvellan_server::permissions {

using settings::Effect;
using settings::PermissionKind;
using settings::ScopeRules;

MV_JSON_RECORD(KindRules) {
    static const auto d =
        json::record<KindRules>("KindRules", {
                                                 json::required<&KindRules::deny>("deny"),
                                                 json::required<&KindRules::ask>("ask"),
                                                 json::required<&KindRules::defaultDeny>("defaultDeny"),
                                                 json::required<&KindRules::kind>("kind"),
                                             });
    return d;
}

namespace {

void add_once(std::vector<std::string>& list, std::string_view pattern) {
    if (std::find(list.begin(), list.end(), pattern) == list.end()) list.emplace_back(pattern);
}

void collect(PermissionKind kind, const ScopeRules& scope, KindRules& out) {
    for (const settings::PermissionRule& rule : scope.rules) {
        if (rule.effect == Effect::Allow || rule.kind != kind) continue;
        const std::string_view pattern = utf8::trim_space(rule.pattern);
        if (pattern.empty()) continue;
        add_once(rule.effect == Effect::Deny ? out.deny : out.ask, pattern);
    }
}

}  // namespace

std::optional<KindRules> kind_rules(PermissionKind kind, const ScopeRules& chat, const ScopeRules& everywhere) {
    KindRules out;
    out.kind = kind;
    collect(kind, chat, out);
    collect(kind, everywhere, out);
    std::optional<Effect> fallback;
    if (auto own = chat.defaults.find(kind); own != chat.defaults.end()) {
        fallback = own->second;
    } else if (auto shared = everywhere.defaults.find(kind); shared != everywhere.defaults.end()) {
        fallback = shared->second;
    }
    out.defaultDeny = fallback == Effect::Deny;
    if (!out.defaultDeny && out.deny.empty() && out.ask.empty()) return std::nullopt;
    return out;
}

std::vector<KindRules> rules_by_kind(const settings::PermissionSettings& permissions,
                                     const std::optional<std::string_view>& project_id) {
    static const ScopeRules kEmpty;
    const ScopeRules* chat = &permissions.chats;
    if (project_id) {
        const auto entry = permissions.projects.find(std::string(*project_id));
        chat = entry == permissions.projects.end() ? &kEmpty : &entry->second;
    }
    std::vector<KindRules> out;
    for (PermissionKind kind : {PermissionKind::Edit, PermissionKind::Command, PermissionKind::Folder,
                                PermissionKind::Web, PermissionKind::Mcp}) {
        if (auto rules = kind_rules(kind, *chat, permissions.everywhere)) out.push_back(std::move(*rules));
    }
    return out;
}

}  // namespace morvellan_server::permissions
