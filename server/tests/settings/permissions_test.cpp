#include "settings/permissions.h"

#include <gtest/gtest.h>

#include <string>

#include "json/codec.h"
#include "support/record_cases.h"

namespace json = morvellan_server::json;
using namespace morvellan_server::settings;

namespace {

using morvellan_test::from_text;
using morvellan_test::from_value;

// Drops " at line L column C", so that both paths can share one expectation.
std::string without_position(std::string s) {
    const auto at = s.rfind(" at line ");
    return at == std::string::npos ? s : s.substr(0, at);
}

struct Case {
    const char* input;
    std::string outcome;
};

TEST(PermissionRecords, Rules) {
    const Case cases[] = {
        {R"({"id":"x","kind":"command","pattern":"ls","effect":"allow"})",
         R"(ok {"id":"x","kind":"command","pattern":"ls","effect":"allow"})"},
        {R"(["x","command","ls","deny"])", R"(ok {"id":"x","kind":"command","pattern":"ls","effect":"deny"})"},
        {R"({"effect":{"deny":null},"pattern":"*","kind":{"command":null},"id":"x","extra":[{"a":[[]]}]})",
         R"(ok {"id":"x","kind":"command","pattern":"*","effect":"deny"})"},
        {R"({"id":"x","kind":"command"})", "err missing field `pattern` at line 1 column 27"},
        {R"({"id":"x","kind":"command","pattern":"ls"})", "err missing field `effect` at line 1 column 42"},
        {R"(["x","command","ls"])",
         "err invalid length 3, expected struct PermissionRule with 4 elements at line 1 column 20"},
        {R"(["x","command","ls","deny",1])", "err trailing characters at line 1 column 28"},
        {R"({"id":"x","kind":"Command","pattern":"ls","effect":"allow"})",
         "err unknown variant `Command`, expected one of `edit`, `command`, `folder`, `web`, `mcp`, `screen` at line 1 "
         "column 26"},
        {R"({"id":"x","kind":1,"pattern":"ls","effect":"allow"})", "err expected value at line 1 column 18"},
        {R"({"id":"x","id":"y"})", "err duplicate field `id` at line 1 column 14"},
        {R"({"id":"x","kind":"web","pattern":"h","effect":"maybe"})",
         "err unknown variant `maybe`, expected one of `allow`, `ask`, `deny` at line 1 column 53"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<PermissionRule>(c.input), c.outcome) << c.input;
    EXPECT_EQ(from_value<PermissionRule>(R"(["x","command","ls","deny",1])"),
              "err invalid length 5, expected fewer elements in array");
    EXPECT_EQ(from_value<PermissionRule>(R"({"id":"x","kind":1,"pattern":"ls","effect":"allow"})"),
              "err invalid type: integer `1`, expected string or map");
}

TEST(PermissionRecords, Scopes) {
    const Case cases[] = {
        {R"({"type":"everywhere"})", R"(ok {"type":"everywhere"})"},
        {R"({"type":"chats","projectId":null})", R"(ok {"type":"chats"})"},
        {R"({"type":"project","projectId":"p1"})", R"(ok {"type":"project","projectId":"p1"})"},
        {R"({"other":[1],"projectId":"p1","type":"project"})", R"(ok {"type":"project","projectId":"p1"})"},
        {R"({"type":{"project":null},"projectId":"p1"})", R"(ok {"type":"project","projectId":"p1"})"},
        {R"(["everywhere",null])", R"(ok {"type":"everywhere"})"},
        {R"(["project","p1"])", R"(ok {"type":"project","projectId":"p1"})"},
        {R"({"type":"project"})", "err missing field `projectId` at line 1 column 18"},
        {R"({"projectId":"p1"})", "err missing field `type` at line 1 column 18"},
        {R"({"type":"chats","projectId":"p1"})",
         "err invalid type: string \"p1\", expected unit variant PermissionScope::Chats at line 1 column 32"},
        {R"({"projectId":"p1","type":"chats"})",
         "err invalid type: string \"p1\", expected unit variant PermissionScope::Chats at line 1 column 32"},
        {R"({"type":"everywhere","projectId":7})",
         "err invalid type: integer `7`, expected unit variant PermissionScope::Everywhere at line 1 column 34"},
        {R"(["chats","p1"])",
         "err invalid type: string \"p1\", expected unit variant PermissionScope::Chats at line 1 column 13"},
        {R"(["everywhere",{}])",
         "err invalid type: map, expected unit variant PermissionScope::Everywhere at line 1 column 15"},
        {R"({"type":"project","projectId":5})", "err invalid type: integer `5`, expected a string at line 1 column 31"},
        {R"({"type":"chats","type":"chats"})", "err duplicate field `type` at line 1 column 22"},
        {R"({"type":"project","projectId":"a","projectId":"b"})",
         "err duplicate field `projectId` at line 1 column 45"},
        {R"({"type":"Project","projectId":"p"})",
         "err unknown variant `Project`, expected one of `everywhere`, `chats`, `project` at line 1 column 17"},
        {R"(["everywhere"])",
         "err invalid length 1, expected adjacently tagged enum PermissionScope at line 1 column 14"},
        {R"([])", "err invalid length 0, expected adjacently tagged enum PermissionScope at line 1 column 2"},
        {R"(["chats",null,1])", "err trailing characters at line 1 column 15"},
        {R"([{"chats":null},null])", "err invalid type: map, expected variant identifier at line 1 column 2"},
        {R"("everywhere")",
         "err invalid type: string \"everywhere\", expected adjacently tagged enum PermissionScope at line 1 column "
         "12"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_text<PermissionScope>(c.input), c.outcome) << c.input;
        // A parsed value accepts and refuses the same documents (duplicates aside).
        if (std::string(c.input).find("duplicate") == std::string::npos &&
            c.outcome.find("duplicate") == std::string::npos && c.outcome.find("trailing") == std::string::npos) {
            EXPECT_EQ(from_value<PermissionScope>(c.input), without_position(c.outcome)) << c.input;
        }
    }
    EXPECT_EQ(from_value<PermissionScope>(R"(["chats",null,1])"),
              "err invalid length 3, expected fewer elements in array");
    EXPECT_EQ(json::write_text(json::to_value(PermissionScope{ProjectScope{"p"}})),
              R"({"projectId":"p","type":"project"})");
}

TEST(PermissionRecords, ScopeRulesAndSettings) {
    const Case scopes[] = {
        {R"({"rules":[{"id":"x","kind":"command","pattern":"ls","effect":"allow"}]})",
         R"(ok {"defaults":{},"rules":[{"id":"x","kind":"command","pattern":"ls","effect":"allow"}]})"},
        {R"({"defaults":{"web":"deny","edit":"ask"}})", R"(ok {"defaults":{"edit":"ask","web":"deny"},"rules":[]})"},
        {R"({"defaults":{"edit":"ask","edit":"deny"}})", R"(ok {"defaults":{"edit":"deny"},"rules":[]})"},
        {R"({"defaults":{"files":"ask"}})",
         "err unknown variant `files`, expected one of `edit`, `command`, `folder`, `web`, `mcp`, `screen` at line 1 "
         "column 20"},
        {R"([])", R"(ok {"defaults":{},"rules":[]})"},
        {R"([{"mcp":"allow"}])", R"(ok {"defaults":{"mcp":"allow"},"rules":[]})"},
        {R"({"defaults":null})", "err invalid type: null, expected a map at line 1 column 16"},
        // One bad rule fails the whole list, and with it the scope.
        {R"({"rules":[{"id":"a","kind":"edit","pattern":"*","effect":"ask"},{"id":"b","kind":"edit","pattern":"*"}]})",
         "err missing field `effect` at line 1 column 102"},
        {R"({"rules":[]})", R"(ok {"defaults":{},"rules":[]})"},
        {R"({"rules":null})", "err invalid type: null, expected a sequence at line 1 column 13"},
    };
    for (const auto& c : scopes) EXPECT_EQ(from_text<ScopeRules>(c.input), c.outcome) << c.input;

    const char* const empty =
        R"(ok {"everywhere":{"defaults":{},"rules":[]},"chats":{"defaults":{},"rules":[]},"projects":{},"seeded":false})";
    const Case settings[] = {
        {"{}", empty},
        {"[]", empty},
        {R"({"everywhere":null})", "err invalid type: null, expected struct ScopeRules at line 1 column 18"},
        {R"({"everywhere":{}})", empty},
        {R"({"projects":{"p":{"rules":[]},"p":{"defaults":{"web":"allow"}}},"seeded":true})",
         R"(ok {"everywhere":{"defaults":{},"rules":[]},"chats":{"defaults":{},"rules":[]},"projects":{"p":{"defaults":{"web":"allow"},"rules":[]}},"seeded":true})"},
        {R"({"seeded":"yes"})", "err invalid type: string \"yes\", expected a boolean at line 1 column 15"},
        {R"(5)", "err invalid type: integer `5`, expected struct PermissionSettings at line 1 column 1"},
    };
    for (const auto& c : settings) EXPECT_EQ(from_text<PermissionSettings>(c.input), c.outcome) << c.input;

    // The same documents read from text and from a parsed value give equal records.
    const char* const doc =
        R"({"everywhere":{"defaults":{"command":"deny","edit":"allow"},"rules":[["r","web","h","ask"]]},)"
        R"("projects":{"p1":{"rules":[{"id":"x","kind":{"screen":null},"pattern":"*","effect":"deny"}]}},"seeded":true})";
    const auto a = json::from_text<PermissionSettings>(doc);
    const auto b = json::from_value<PermissionSettings>(*json::parse(doc));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // Kind order in text, name order in a parsed value.
    EXPECT_EQ(json::to_text(a->everywhere.defaults), R"({"edit":"allow","command":"deny"})");
    EXPECT_EQ(json::write_text(json::to_value(a->everywhere.defaults)), R"({"command":"deny","edit":"allow"})");
}

TEST(PermissionRecords, RuleRefs) {
    const Case cases[] = {
        {R"({"scope":{"type":"everywhere"}})", R"(ok {"scope":{"type":"everywhere"}})"},
        {R"({"scope":{"type":"chats"},"rule_id":"r"})", R"(ok {"scope":{"type":"chats"}})"},
        {R"({"ruleId":null,"scope":["project","p"]})", R"(ok {"scope":{"type":"project","projectId":"p"}})"},
        {R"({"scope":{"type":"project","projectId":"p"},"ruleId":"r"})",
         R"(ok {"scope":{"type":"project","projectId":"p"},"ruleId":"r"})"},
        {R"([{"type":"chats"}])", R"(ok {"scope":{"type":"chats"}})"},
        {R"([{"type":"chats"},"r"])", R"(ok {"scope":{"type":"chats"},"ruleId":"r"})"},
        {R"([])", "err invalid length 0, expected struct RuleRef with 2 elements at line 1 column 2"},
        {R"({"ruleId":"r"})", "err missing field `scope` at line 1 column 14"},
        {R"({"scope":"chats"})",
         "err invalid type: string \"chats\", expected adjacently tagged enum PermissionScope at line 1 column 16"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_text<RuleRef>(c.input), c.outcome) << c.input;
        EXPECT_EQ(from_value<RuleRef>(c.input), without_position(c.outcome)) << c.input;
    }

    EXPECT_EQ(debug_text(RuleRef{ChatsScope{}, std::nullopt}), "RuleRef { scope: Chats, rule_id: None }");
    EXPECT_EQ(debug_text(RuleRef{ProjectScope{"p1"}, "r1"}),
              R"(RuleRef { scope: Project("p1"), rule_id: Some("r1") })");
    EXPECT_EQ(debug_text(RuleRef{EverywhereScope{}, std::string("a\"b\\c\n\t\r") + '\0' + "\x01"}),
              R"(RuleRef { scope: Everywhere, rule_id: Some("a\"b\\c\n\t\r\0\u{1}") })");
}

}  // namespace
