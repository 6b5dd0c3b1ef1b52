#include <gtest/gtest.h>

#include <functional>

#include "settings/settings.h"
#include "support/record_cases.h"
#include "support/result_assert.h"

namespace {

namespace json = morvellan_server::json;
namespace types = morvellan_server::types;
using namespace morvellan_server::settings;
using morvellan_test::Case;
using morvellan_test::reads_as;
using morvellan_test::without_position;
using types::AgentKind;

// The message of the stored-text reader's refusal, without its position.
std::string refusal(std::string_view text) {
    auto r = from_json(text);
    return r ? "read: " + write_json(*r) : without_position(r.error());
}

struct Accepted {
    std::string doc;
    std::function<void(Settings&)> change;  // from the default record
};

std::string nested(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

// Both readers take these documents, to the same record.
TEST(SettingsReading, Accepted) {
    const Accepted cases[] = {
        {"{}", [](Settings&) {}},
        {"[]", [](Settings&) {}},
        {" \n\t{}\r\n  ", [](Settings&) {}},
        {R"({"Theme":"light"})", [](Settings&) {}},
        {R"({"x":[{"y":[[{"z":{}}]]}],"onboarded":true})", [](Settings& s) { s.onboarded = true; }},
        {R"({"theme":{"light":null}})", [](Settings& s) { s.theme = Theme::Light; }},
        {R"({"logo":null,"skillsDir":null})", [](Settings&) {}},
        {R"({"logo":"fox","visionModel":"","activeProjectId":"p1"})",
         [](Settings& s) {
             s.logo = "fox";
             s.visionModel = "";
             s.activeProjectId = "p1";
         }},
        {R"({"agentPaths":{"gemini":"/a/g","codex":"/a/c"},"systemPrompts":{"api":""}})",
         [](Settings& s) {
             s.agentPaths = {{AgentKind::Codex, "/a/c"}, {AgentKind::Antigravity, "/a/g"}};
             s.systemPrompts = {{AgentKind::Api, ""}};
         }},
        {R"({"agents":["claude","gemini",{"api":null},"claude"],"agent":"codex"})",
         [](Settings& s) {
             s.agents = {AgentKind::Claude, AgentKind::Antigravity, AgentKind::Api, AgentKind::Claude};
             s.agent = AgentKind::Codex;
         }},
        {R"({"agent":null,"importLogDisabled":true})", [](Settings& s) { s.importLogDisabled = true; }},
        // A missing group and an empty one read alike, but for the token flag.
        {R"({"notifications":{},"updates":{},"logging":{},"checks":{},"terminal":{},"permissions":{}})",
         [](Settings&) {}},
        {R"({"tokens":{}})", [](Settings& s) { s.tokens.compactWindowDefaulted = false; }},
        {R"({"integrations":{"github":true,"terminal":false,"figma":true,"browser":false}})",
         [](Settings& s) {
             s.integrations = {true, false, true, false};
         }},
        {R"({"projects":[{"id":"p1","name":"One","path":"/p/1"},["p2","Two","/p/2"]]})",
         [](Settings& s) {
             s.projects = {{"p1", "One", "/p/1"}, {"p2", "Two", "/p/2"}};
         }},
        {R"({"chatBackground":{"id":"sea","kind":"preset"}})",
         [](Settings& s) { s.chatBackground = types::PresetBackground{"sea"}; }},
        {R"({"chatBackground":{"kind":"none","id":"sea"}})", [](Settings&) {}},
        {R"({"chatBackground":["image","/b.png"]})",
         [](Settings& s) { s.chatBackground = types::ImageBackground{"/b.png"}; }},
        {R"({"disabledSkills":["a",""],"disabledPlugins":["p"],"pluginsDir":"  "})",
         [](Settings& s) {
             s.disabledSkills = {"a", ""};
             s.disabledPlugins = {"p"};
             s.pluginsDir = "  ";
         }},
        {R"({"permissions":{"everywhere":{"defaults":{"web":"deny"},"rules":[["r","edit","*.md","ask"]]},)"
         R"("projects":{"p1":{}},"seeded":true}})",
         [](Settings& s) {
             s.permissions.everywhere.defaults = {{PermissionKind::Web, Effect::Deny}};
             s.permissions.everywhere.rules = {{"r", PermissionKind::Edit, "*.md", Effect::Ask}};
             s.permissions.projects = {{"p1", ScopeRules{}}};
             s.permissions.seeded = true;
         }},
        // The array form: five values, then all 27.
        {R"([true,"system",["codex"],null,{"claude":"/c"}])",
         [](Settings& s) {
             s.onboarded = true;
             s.theme = Theme::System;
             s.agents = {AgentKind::Codex};
             s.agentPaths = {{AgentKind::Claude, "/c"}};
         }},
        {R"([true,"light",["api"],"opencode",{},{"codex":"be brief"},[true,true,true,true],[],"p",)"
         R"([false],"vm","sk",["s1"],[false],[30],"logo",{"kind":"image","path":"/i"},true,)"
         R"({"app":"trace"},{"fontSize":12},{"seeded":true},true,true,"pd",["d1"],true,[true,{"p":false}]])",
         [](Settings& s) {
             s.onboarded = true;
             s.theme = Theme::Light;
             s.agents = {AgentKind::Api};
             s.agent = AgentKind::OpenCode;
             s.systemPrompts = {{AgentKind::Codex, "be brief"}};
             s.integrations = {true, true, true, true};
             s.activeProjectId = "p";
             s.tokens = TokenSettings{};
             s.tokens.showUsage = false;
             s.tokens.compactWindowDefaulted = false;
             s.visionModel = "vm";
             s.skillsDir = "sk";
             s.disabledSkills = {"s1"};
             s.notifications.goalComplete = false;
             s.updates.checkEveryMinutes = 30;
             s.logo = "logo";
             s.chatBackground = types::ImageBackground{"/i"};
             s.importLogDisabled = true;
             s.logging.app = LogLevel::Trace;
             s.terminal.fontSize = 12;
             s.permissions.seeded = true;
             s.confirmAnswers = true;
             s.steerWhileWorking = true;
             s.pluginsDir = "pd";
             s.disabledPlugins = {"d1"};
             s.computerUse = true;
             s.checks = {true, {{"p", false}}};
         }},
    };
    for (const auto& c : cases) {
        Settings expected;
        c.change(expected);
        EXPECT_TRUE(reads_as(c.doc, expected)) << c.doc;
    }
}

// What the stored-text reader refuses, and with which message.
TEST(SettingsReading, RefusedFromText) {
    const std::string deep_known = "{\"chatBackground\":{\"kind\":\"none\",\"x\":" + nested(126) + "}}";
    const Case cases[] = {
        {"", "EOF while parsing a value"},
        {"  ", "EOF while parsing a value"},
        {"{} x", "trailing characters"},
        {"{}{}", "trailing characters"},
        {"{", "EOF while parsing an object"},
        {R"({"logo":"a)", "EOF while parsing a string"},
        {R"({"agents":["claude")", "EOF while parsing a list"},
        {"[true,]", "trailing comma"},
        {R"({"onboarded":true,})", "trailing comma"},
        {"{1:true}", "key must be a string"},
        {R"({"onboarded" true})", "expected `:`"},
        {"null", "invalid type: null, expected struct Settings"},
        {R"("settings")", "invalid type: string \"settings\", expected struct Settings"},
        {R"({"theme":"light","theme":"dark"})", "duplicate field `theme`"},
        {R"({"theme":"light","theme":{"dark":1}})", "duplicate field `theme`"},
        {R"({"theme":null})", "expected value"},
        {R"({"theme":1})", "expected value"},
        {R"({"theme":["dark"]})", "expected value"},
        {R"({"theme":{"dark":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"theme":{"dark":null,"light":null}})", "expected value"},
        {R"({"theme":{}})", "expected value"},
        {R"({"theme":"Dark"})", "unknown variant `Dark`, expected one of `light`, `dark`, `system`"},
        {R"({"onboarded":null})", "invalid type: null, expected a boolean"},
        {R"({"onboarded":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"logo":7})", "invalid type: integer `7`, expected a string"},
        {R"({"disabledSkills":null})", "invalid type: null, expected a sequence"},
        {R"({"disabledSkills":"a"})", "invalid type: string \"a\", expected a sequence"},
        {R"({"agents":null})", "invalid type: null, expected a sequence"},
        {R"({"agents":["cursor"]})",
         "unknown variant `cursor`, expected one of `claude`, `codex`, `antigravity`, `gemini`, `opencode`, `api`"},
        {R"({"agent":3})", "expected value"},
        {R"({"agentPaths":null})", "invalid type: null, expected a map"},
        {R"({"agentPaths":{"Claude":"/c"}})",
         "unknown variant `Claude`, expected one of `claude`, `codex`, `antigravity`, `gemini`, `opencode`, `api`"},
        {R"({"systemPrompts":{"claude":null}})", "invalid type: null, expected a string"},
        {R"({"projects":null})", "invalid type: null, expected a sequence"},
        {R"({"projects":[{"id":"p","path":"/p"}]})", "missing field `name`"},
        {R"({"projects":[["p","n"]]})", "invalid length 2, expected struct Project with 3 elements"},
        {R"({"chatBackground":null})", "invalid type: null, expected internally tagged enum ChatBackground"},
        {R"({"chatBackground":"none"})",
         "invalid type: string \"none\", expected internally tagged enum ChatBackground"},
        {R"({"chatBackground":{"kind":"Preset","id":"a"}})",
         "unknown variant `Preset`, expected one of `none`, `preset`, `image`"},
        {R"({"chatBackground":{"kind":"image"}})", "missing field `path`"},
        {deep_known.c_str(), "recursion limit exceeded"},
        {R"({"integrations":{}})", "missing field `github`"},
        {R"({"integrations":null})", "invalid type: null, expected struct Integrations"},
        {R"({"tokens":null})", "invalid type: null, expected struct TokenSettings"},
        {R"({"tokens":{"warnAbove":-1}})", "invalid value: integer `-1`, expected u64"},
        {R"({"tokens":{"warnAbove":1.5}})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"notifications":[]  ,"notifications":{}})", "duplicate field `notifications`"},
        {R"({"notifications":1})", "invalid type: integer `1`, expected struct NotificationSettings"},
        {R"({"updates":{"checkEveryMinutes":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"logging":{"app":"Info"}})",
         "unknown variant `Info`, expected one of `off`, `error`, `warning`, `info`, `debug`, `trace`"},
        {R"({"logging":"info"})", "invalid type: string \"info\", expected struct LoggingSettings"},
        {R"({"terminal":{"scrollback":-1}})", "invalid value: integer `-1`, expected u32"},
        {R"({"terminal":{"fontWeight":null}})", "invalid type: null, expected a string"},
        {R"({"terminal":{"fontSize":1e39}})", "invalid value: floating point `1e39`, expected f32"},
        {R"({"terminal":false})", "invalid type: boolean `false`, expected struct TerminalSettings"},
        {R"({"permissions":null})", "invalid type: null, expected struct PermissionSettings"},
        {R"({"permissions":{"chats":{"rules":[{"id":"r","kind":"edit"}]}}})", "missing field `pattern`"},
        {R"({"checks":null})", "invalid type: null, expected struct CheckSettings"},
        {R"({"checks":{"projects":{"p":"yes"}}})", "invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.input), c.outcome) << c.input;
}

TEST(SettingsReading, DeepValues) {
    // Skipped whatever its depth (a parsed value could not even hold it).
    auto s = from_json("{\"x\":" + nested(300) + ",\"y\":{\"z\":" + nested(5000) + "},\"computerUse\":true}");
    MV_ASSERT_OK(s);
    EXPECT_TRUE(s->computerUse);
    // A member that is read counts its levels: the record is the first, 127 are allowed.
    EXPECT_TRUE(from_json("{\"chatBackground\":{\"kind\":\"none\",\"x\":" + nested(125) + "}}"));
    EXPECT_EQ(from_json("{\"chatBackground\":{\"kind\":\"none\",\"x\":" + nested(126) + "}}").error(),
              "recursion limit exceeded at line 1 column 163");
}

TEST(SettingsReading, ArrayLengths) {
    // 27 elements read; a 28th is refused, whatever it holds.
    const std::string all = R"([false,"dark",[],null,{},{},[false,false,false,false],[],null,{},null,null,[],{},{},)"
                            R"(null,{"kind":"none"},false,{},{},{},false,false,null,[],false,{}])";
    auto r = from_json(all);
    MV_ASSERT_OK(r);
    Settings expected;
    expected.tokens.compactWindowDefaulted = false;
    EXPECT_EQ(*r, expected);
    EXPECT_EQ(refusal(all.substr(0, all.size() - 1) + ",true]"), "trailing characters");
    EXPECT_EQ(refusal(all.substr(0, all.size() - 1) + ",]"), "trailing comma");
    EXPECT_EQ(from_json(all.substr(0, all.size() - 1) + ",true]").error(),
              "trailing characters at line 1 column " + std::to_string(all.size() + 1));
}

TEST(SettingsReading, ErrorsCarryTheirPosition) {
    EXPECT_EQ(from_json(R"({"onboarded":null})").error(), "invalid type: null, expected a boolean at line 1 column 17");
    EXPECT_EQ(from_json("{\n  \"terminal\": {\n    \"fontSize\": 1e39\n  }\n}").error(),
              "invalid value: floating point `1e39`, expected f32 at line 3 column 20");
}

}  // namespace
