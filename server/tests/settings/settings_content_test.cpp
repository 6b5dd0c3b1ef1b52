#include <gtest/gtest.h>

#include "settings/settings.h"
#include "support/record_cases.h"
#include "support/result_assert.h"

namespace {

namespace json = morvellan_server::json;
namespace types = morvellan_server::types;
using namespace morvellan_server::settings;
using morvellan_test::Case;
using types::AgentKind;

// The refusal of the save argument's reader, which names no position.
std::string refusal(std::string_view doc) {
    auto v = json::parse(doc);
    if (!v) return "bad fixture: " + v.error();
    auto r = from_content(*v);
    return r ? "read" : r.error();
}

morvellan_server::Result<Settings> read_arg(std::string_view doc) {
    auto v = json::parse(doc);
    if (!v) return morvellan_server::Error{"bad fixture: " + v.error()};
    return from_content(*v);
}

TEST(SettingsFromContent, Refused) {
    const Case cases[] = {
        {"null", "invalid type: null, expected struct Settings"},
        {"true", "invalid type: boolean `true`, expected struct Settings"},
        {R"({"theme":{"light":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"theme":{}})", "invalid value: map, expected map with a single key"},
        {R"({"theme":{"light":null,"dark":null}})", "invalid value: map, expected map with a single key"},
        {R"({"theme":["light"]})", "invalid type: sequence, expected string or map"},
        {R"({"theme":null})", "invalid type: null, expected string or map"},
        {R"({"theme":"Light"})", "unknown variant `Light`, expected one of `light`, `dark`, `system`"},
        {R"({"integrations":{"github":true}})", "missing field `terminal`"},
        {R"({"integrations":[true,true]})", "invalid length 2, expected struct Integrations with 4 elements"},
        {R"({"integrations":[true,true,true,true,true]})", "invalid length 5, expected fewer elements in array"},
        {R"({"updates":{"checkEveryMinutes":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"updates":{"checkEveryMinutes":-1}})", "invalid value: integer `-1`, expected u32"},
        {R"({"updates":{"checkEveryMinutes":10.0}})", "invalid type: floating point `10.0`, expected u32"},
        {R"({"updates":{"checkEveryMinutes":"10"}})", "invalid type: string \"10\", expected u32"},
        {R"({"onboarded":null})", "invalid type: null, expected a boolean"},
        {R"({"onboarded":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"disabledSkills":null})", "invalid type: null, expected a sequence"},
        {R"({"checks":null})", "invalid type: null, expected struct CheckSettings"},
        {R"({"agentPaths":null})", "invalid type: null, expected a map"},
        {R"({"agent":["codex"]})", "invalid type: sequence, expected string or map"},
        // Members are met in name order, so the first faulty name decides.
        {R"({"theme":5,"onboarded":5})", "invalid type: integer `5`, expected a boolean"},
        {R"({"agents":5,"agentPaths":5})", "invalid type: integer `5`, expected a map"},
        {R"({"chatBackground":{"kind":"image"}})", "missing field `path`"},
        {R"({"chatBackground":{"path":"/p"}})", "missing field `kind`"},
        {R"({"chatBackground":{"kind":1}})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"chatBackground":{"kind":"tiles"}})",
         "unknown variant `tiles`, expected one of `none`, `preset`, `image`"},
        {R"({"chatBackground":[]})", "missing field `kind`"},
        {R"({"chatBackground":["preset"]})",
         "invalid length 0, expected struct variant ChatBackground::Preset with 1 element"},
        {R"({"chatBackground":["image"]})",
         "invalid length 0, expected struct variant ChatBackground::Image with 1 element"},
        {R"({"chatBackground":["preset","a","b"]})", "invalid length 2, expected 1 element in sequence"},
        {R"({"chatBackground":["none","a"]})", "invalid length 1, expected 0 elements in sequence"},
        {R"({"chatBackground":"none"})",
         "invalid type: string \"none\", expected internally tagged enum ChatBackground"},
        {R"({"projects":[{"id":"p","name":"n"}]})", "missing field `path`"},
        {R"({"projects":[["p","n"]]})", "invalid length 2, expected struct Project with 3 elements"},
        {R"({"terminal":null})", "invalid type: null, expected struct TerminalSettings"},
        {R"({"terminal":{"fontSize":1e39}})", "invalid value: floating point `1e39`, expected f32"},
        {R"({"terminal":{"lineHeight":-3.5e38}})", "invalid value: floating point `-3.5e38`, expected f32"},
        {R"({"tokens":[true,1,true,1,true,1,1,1,1,{},true,1]})", "invalid length 12, expected fewer elements in array"},
        {R"({"tokens":{"warnAbove":-1}})", "invalid value: integer `-1`, expected u64"},
        {R"({"tokens":{"defaultModels":{"Claude":"m"}}})",
         "unknown variant `Claude`, expected one of `claude`, `codex`, `antigravity`, `gemini`, `opencode`, `api`"},
        {R"({"permissions":{"everywhere":null}})", "invalid type: null, expected struct ScopeRules"},
        {R"({"permissions":{"everywhere":{"defaults":{"Web":"ask"}}}})",
         "unknown variant `Web`, expected one of `edit`, `command`, `folder`, `web`, `mcp`, `screen`"},
        {R"({"permissions":{"projects":{"p":7}}})", "invalid type: integer `7`, expected struct ScopeRules"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.input), c.outcome) << c.input;
}

TEST(SettingsFromContent, ArrayForm) {
    // 27 elements in member order, then one too many (refused whatever it holds).
    const std::string all = R"([true,"light",["codex"],null,{},{},[true,false,true,false],[],null,{},null,null,[],{},)"
                            R"({},null,{"kind":"none"},false,{},{},{},false,false,null,[],true,{}])";
    auto r = read_arg(all);
    MV_ASSERT_OK(r);
    EXPECT_TRUE(r->onboarded);
    EXPECT_EQ(r->theme, Theme::Light);
    EXPECT_EQ(r->integrations, (Integrations{true, false, true, false}));
    EXPECT_TRUE(r->computerUse);
    EXPECT_EQ(refusal(all.substr(0, all.size() - 1) + ",{}]"), "invalid length 28, expected fewer elements in array");
    // A faulty element is reported before the length.
    std::string faulty = all;
    faulty.replace(faulty.find("],null,") + 2, 4, "5");
    EXPECT_EQ(refusal(faulty.substr(0, faulty.size() - 1) + ",{}]"),
              "invalid type: integer `5`, expected string or map");

    auto three = read_arg(R"([true,"system",["api","gemini"]])");
    MV_ASSERT_OK(three);
    Settings expected;
    expected.onboarded = true;
    expected.theme = Theme::System;
    expected.agents = {AgentKind::Api, AgentKind::Antigravity};
    EXPECT_EQ(*three, expected);
    EXPECT_EQ(*read_arg("[]"), Settings{});
    EXPECT_EQ(*read_arg("{}"), Settings{});
}

TEST(SettingsFromContent, Accepted) {
    auto s = read_arg(R"({"Theme":"light","notifications":[false],"logging":{"threads":"trace","colour":"red"},)"
                      R"("logo":null,"updates":{},"chatBackground":{"kind":"none","id":"x"},)"
                      R"("projects":[["p1","One","/p/1"]],"agentPaths":{"gemini":"/g","antigravity":"/a"},)"
                      R"("tokens":[true,1],"terminal":{"fontSize":13,"FontSize":20,"font_size":20},)"
                      R"("checks":{"projects":{"p1":false}}})");
    MV_ASSERT_OK(s);
    Settings expected;
    expected.notifications.goalComplete = false;
    expected.logging.threads = LogLevel::Trace;
    expected.projects = {{"p1", "One", "/p/1"}};
    // gemini sorts after antigravity, so its text is the one kept.
    expected.agentPaths = {{AgentKind::Antigravity, "/g"}};
    expected.tokens.warnAbove = 1;
    expected.tokens.compactWindowDefaulted = false;
    expected.terminal.fontSize = 13;
    expected.checks.projects = {{"p1", false}};
    EXPECT_EQ(*s, expected);

    auto preset = read_arg(R"({"chatBackground":["preset","sea"]})");
    ASSERT_TRUE(preset);
    EXPECT_EQ(preset->chatBackground, types::ChatBackground(types::PresetBackground{"sea"}));

    auto rules = read_arg(R"({"permissions":{"everywhere":{"defaults":{"edit":"deny","web":{"ask":null}}},)"
                          R"("projects":{"p1":{"rules":[["r","mcp","srv/*","allow"]]}}}})");
    MV_ASSERT_OK(rules);
    EXPECT_EQ(
        rules->permissions.everywhere.defaults,
        (std::map<PermissionKind, Effect>{{PermissionKind::Edit, Effect::Deny}, {PermissionKind::Web, Effect::Ask}}));
    EXPECT_EQ(rules->permissions.projects.at("p1").rules,
              (std::vector<PermissionRule>{{"r", PermissionKind::Mcp, "srv/*", Effect::Allow}}));

    // No load-time fix is made on this path.
    auto raw = read_arg(R"({"importLogDisabled":true,"tokens":{"claudeCompactWindow":0}})");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->logging.imports, LogLevel::Info);
    EXPECT_EQ(raw->tokens.claudeCompactWindow, 0u);
    EXPECT_FALSE(raw->permissions.seeded);
}

}  // namespace
