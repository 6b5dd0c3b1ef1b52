#include "permissions/kind_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morvellan_server::permissions {
namespace {

using settings::Effect;
using settings::PermissionKind;
using settings::PermissionRule;
using settings::ScopeRules;

PermissionRule rule(PermissionKind kind, std::string pattern, Effect effect) {
    static int n = 0;
    return {"r" + std::to_string(++n), kind, std::move(pattern), effect};
}

TEST(KindRules, TrimmedPatternsOnceChatScopeFirst) {
    ScopeRules chat;
    chat.rules = {rule(PermissionKind::Command, "  rm -rf * ", Effect::Ask),
                  rule(PermissionKind::Command, "rm -rf *", Effect::Ask),
                  rule(PermissionKind::Command, "git push", Effect::Deny),
                  rule(PermissionKind::Command, "ls", Effect::Allow),
                  rule(PermissionKind::Command, " \t\u3000", Effect::Deny),
                  rule(PermissionKind::Edit, "*.env", Effect::Deny)};
    ScopeRules everywhere;
    everywhere.rules = {rule(PermissionKind::Command, "curl", Effect::Deny),
                        rule(PermissionKind::Command, "git push", Effect::Deny)};
    const auto summary = kind_rules(PermissionKind::Command, chat, everywhere);
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, (KindRules{{"git push", "curl"}, {"rm -rf *"}, false, PermissionKind::Command}));
}

TEST(KindRules, TheChatScopesDefaultDecidesFirst) {
    struct Case {
        std::optional<Effect> chat;
        std::optional<Effect> everywhere;
        std::optional<bool> default_deny;  // none: no summary
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt}, {Effect::Deny, std::nullopt, true},
        {std::nullopt, Effect::Deny, true},         {Effect::Allow, Effect::Deny, std::nullopt},
        {Effect::Ask, std::nullopt, std::nullopt},  {Effect::Deny, Effect::Allow, true},
    };
    for (const auto& c : cases) {
        ScopeRules chat;
        ScopeRules everywhere;
        if (c.chat) chat.defaults[PermissionKind::Web] = *c.chat;
        if (c.everywhere) everywhere.defaults[PermissionKind::Web] = *c.everywhere;
        const auto summary = kind_rules(PermissionKind::Web, chat, everywhere);
        ASSERT_EQ(summary.has_value(), c.default_deny.has_value());
        if (summary) {
            EXPECT_EQ(summary->defaultDeny, *c.default_deny);
        }
    }
}

TEST(RulesByKind, KindOrderAndTheProjectsOwnScope) {
    settings::PermissionSettings p;
    p.everywhere.rules = {rule(PermissionKind::Mcp, "srv__*", Effect::Ask),
                          rule(PermissionKind::Screen, "*", Effect::Deny)};
    p.everywhere.defaults[PermissionKind::Screen] = Effect::Deny;
    p.chats.rules = {rule(PermissionKind::Web, "example.com", Effect::Deny),
                     rule(PermissionKind::Edit, "a", Effect::Ask)};
    p.projects["p1"].rules = {rule(PermissionKind::Folder, "/etc", Effect::Deny)};

    const KindRules mcp{{}, {"srv__*"}, false, PermissionKind::Mcp};
    EXPECT_EQ(rules_by_kind(p, std::nullopt),
              (std::vector<KindRules>{
                  {{}, {"a"}, false, PermissionKind::Edit}, {{"example.com"}, {}, false, PermissionKind::Web}, mcp}));
    EXPECT_EQ(rules_by_kind(p, "p1"), (std::vector<KindRules>{{{"/etc"}, {}, false, PermissionKind::Folder}, mcp}));
    // A project without an entry has an empty scope, not the chats scope.
    EXPECT_EQ(rules_by_kind(p, "p2"), (std::vector<KindRules>{mcp}));
}

}  // namespace
}  // namespace morvellan_server::permissions
