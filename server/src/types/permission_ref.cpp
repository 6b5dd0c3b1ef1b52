#include "types/permission_ref.h"

#include "json/record.h"
#include "json/text.h"

namespace morvellan_server::types {

MV_JSON_RECORD(RuleRef) {
    static const auto d =
        json::record<RuleRef>("RuleRef", {
                                             json::required<&RuleRef::scope>("scope"),
                                             json::optional_defaulted<&RuleRef::ruleId>("ruleId").omit_if_none(),
                                         });
    return d;
}

std::string debug_text(const PermissionScope& scope) {
    if (std::holds_alternative<EverywhereScope>(scope)) return "Everywhere";
    if (std::holds_alternative<ChatsScope>(scope)) return "Chats";
    return "Project(" + json::debug_quoted(std::get<ProjectScope>(scope).projectId) + ")";
}

std::string debug_text(const RuleRef& ref) {
    const std::string rule = ref.ruleId ? "Some(" + json::debug_quoted(*ref.ruleId) + ")" : "None";
    return "RuleRef { scope: " + debug_text(ref.scope) + ", rule_id: " + rule + " }";
}

}  // namespace morvellan_server::types
