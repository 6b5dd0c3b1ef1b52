#include "settings/default_rules.h"

#include <gtest/gtest.h>

#include <functional>

#include "json/codec.h"
#include "settings/settings.h"
#include "support/result_assert.h"

namespace {

namespace json = morvellan_server::json;
using namespace morvellan_server::settings;

TEST(DefaultRules, TheList) {
    const auto rules = default_permission_rules();
    ASSERT_EQ(rules.size(), 26u);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        EXPECT_EQ(rules[i].kind, PermissionKind::Command);
        EXPECT_EQ(rules[i].id, "default:" + rules[i].pattern);
        EXPECT_EQ(rules[i].effect, i < 20 ? Effect::Allow : Effect::Ask) << rules[i].pattern;
    }
    EXPECT_EQ(rules[0].pattern, "cd");
    EXPECT_EQ(rules[16].pattern, "git status");
    EXPECT_EQ(rules[16].id, "default:git status");
    EXPECT_EQ(rules[19].pattern, "git show");
    EXPECT_EQ(rules[20].pattern, "sudo");
    EXPECT_EQ(rules[25].pattern, "dd");
    // The answer to the interface.
    const std::string text = json::to_text(rules);
    EXPECT_EQ(text.rfind(R"([{"id":"default:cd","kind":"command","pattern":"cd","effect":"allow"},)", 0), 0u);
    EXPECT_NE(text.find(R"({"id":"default:git push","kind":"command","pattern":"git push","effect":"ask"})"),
              std::string::npos);
    // Each call builds its own list.
    auto again = default_permission_rules();
    again[0].pattern = "changed";
    EXPECT_EQ(default_permission_rules()[0].pattern, "cd");
}

TEST(DefaultRules, SeededOnce) {
    PermissionSettings p;
    p.everywhere.rules = {{"default:cd", PermissionKind::Command, "cd", Effect::Deny},
                          {"mine", PermissionKind::Edit, "*", Effect::Ask}};
    seed_default_rules(p);
    EXPECT_TRUE(p.seeded);
    ASSERT_EQ(p.everywhere.rules.size(), 28u);
    EXPECT_EQ(p.everywhere.rules[1].id, "mine");
    EXPECT_EQ(p.everywhere.rules[2].id, "default:cd");
    EXPECT_TRUE(p.chats.rules.empty());
    seed_default_rules(p);
    EXPECT_EQ(p.everywhere.rules.size(), 28u);

    // Deleted defaults stay deleted.
    PermissionSettings cleared;
    cleared.seeded = true;
    seed_default_rules(cleared);
    EXPECT_TRUE(cleared.everywhere.rules.empty());
}

struct Loaded {
    const char* row;  // none: no row, the defaults
    std::function<void(const Settings&)> check;
};

TEST(LoadFixes, AppliedToWhatWasRead) {
    const Loaded cases[] = {
        {"{}",
         [](const Settings& s) {
             EXPECT_EQ(s.permissions.everywhere.rules, default_permission_rules());
             EXPECT_TRUE(s.permissions.seeded);
             EXPECT_TRUE(s.permissions.chats.rules.empty());
             EXPECT_TRUE(s.permissions.projects.empty());
             EXPECT_EQ(s.tokens.claudeCompactWindow, 200000u);
             EXPECT_TRUE(s.tokens.compactWindowDefaulted);
         }},
        {R"({"tokens":{}})",
         [](const Settings& s) {
             EXPECT_TRUE(s.tokens.compactWindowDefaulted);
             EXPECT_EQ(s.tokens.claudeCompactWindow, 200000u);
         }},
        {R"({"tokens":{"claudeCompactWindow":0}})",
         [](const Settings& s) {
             EXPECT_TRUE(s.tokens.compactWindowDefaulted);
             EXPECT_EQ(s.tokens.claudeCompactWindow, 200000u);
         }},
        {R"({"tokens":{"claudeCompactWindow":0,"compactWindowDefaulted":true}})",
         [](const Settings& s) { EXPECT_EQ(s.tokens.claudeCompactWindow, 0u); }},
        {R"({"importLogDisabled":true,"logging":{"imports":"trace"}})",
         [](const Settings& s) {
             EXPECT_EQ(s.logging.imports, LogLevel::Off);
             EXPECT_EQ(s.logging.app, LogLevel::Info);
         }},
        {R"({"importLogDisabled":false,"logging":{"imports":"trace"}})",
         [](const Settings& s) { EXPECT_EQ(s.logging.imports, LogLevel::Trace); }},
        {R"({"permissions":{"seeded":true}})",
         [](const Settings& s) { EXPECT_TRUE(s.permissions.everywhere.rules.empty()); }},
    };
    for (const auto& c : cases) {
        auto s = from_json(c.row);
        MV_ASSERT_OK(s);
        apply_load_fixes(*s);
        SCOPED_TRACE(c.row);
        c.check(*s);
        // The fixed record, saved and loaded again, stays as it is.
        auto again = from_json(stored_json(*s));
        MV_ASSERT_OK(again);
        Settings before = *again;
        apply_load_fixes(*again);
        EXPECT_EQ(*again, before);
    }
    // The default record gets the same at its first load.
    Settings fresh;
    apply_load_fixes(fresh);
    EXPECT_EQ(fresh.permissions.everywhere.rules.size(), 26u);
}

}  // namespace
