#include <gtest/gtest.h>

#include <limits>

#include "settings/default_rules.h"
#include "settings/settings.h"
#include "support/record_cases.h"
#include "support/result_assert.h"

namespace {

namespace json = morvellan_server::json;
namespace types = morvellan_server::types;
using namespace morvellan_server::settings;
using types::AgentKind;

const char* const kDefaultText =
    R"({"onboarded":false,"theme":"dark","agents":[],"agentPaths":{},"systemPrompts":{},)"
    R"("integrations":{"github":false,"terminal":false,"figma":false,"browser":false},"projects":[],)"
    R"("activeProjectId":null,"tokens":{"showUsage":true,"warnAbove":150000,"askBeforeResume":true,)"
    R"("claudeCompactWindow":200000,"compactWindowDefaulted":true,"apiCompactWindow":128000,"codexCompactWindow":0,)"
    R"("opencodeCompactWindow":0,"antigravityCompactWindow":0,"defaultModels":{},"generateTitles":true},)"
    R"("visionModel":null,"skillsDir":null,"disabledSkills":[],"notifications":{"goalComplete":true,)"
    R"("taskComplete":true},"updates":{"checkEveryMinutes":10},"logo":null,"chatBackground":{"kind":"none"},)"
    R"("logging":{"app":"info","window":"info","agents":"info","imports":"info","threads":"debug","threadMenu":true},)"
    R"("terminal":{"env":{},"inheritEnv":true,"cwd":null,"detectLocale":"auto","fontFamily":null,"fontSize":14.0,)"
    R"("lineHeight":1.0,"letterSpacing":0.0,"fontWeight":"normal","fontWeightBold":"bold","cursorStyle":"block",)"
    R"("cursorBlinking":false,"cursorWidth":1,"scrollback":1000,"copyOnSelection":false,)"
    R"("rightClickBehavior":"copyPaste","altClickMovesCursor":true,"macOptionIsMeta":false,)"
    R"("drawBoldTextInBrightColors":true,"minimumContrastRatio":4.5,"smoothScrolling":false,)"
    R"("mouseWheelScrollSensitivity":1.0,"fastScrollSensitivity":5.0},"permissions":{"everywhere":{"defaults":{},)"
    R"("rules":[]},"chats":{"defaults":{},"rules":[]},"projects":{},"seeded":false},"confirmAnswers":false,)"
    R"("steerWhileWorking":false,"pluginsDir":null,"disabledPlugins":[],"computerUse":false,)"
    R"("checks":{"afterEveryTask":false,"projects":{}}})";

std::vector<std::string> top_level_names(const json::Value& v) {
    std::vector<std::string> names;
    for (auto it = v.begin(); it != v.end(); ++it) names.push_back(it.key());
    return names;
}

// A record with something in every member.
Settings full_record() {
    Settings s;
    s.onboarded = true;
    s.theme = Theme::System;
    s.agents = {AgentKind::Codex, AgentKind::Claude, AgentKind::Codex};
    s.agentPaths = {{AgentKind::Codex, "/bin/codex"}, {AgentKind::Claude, "/bin/claude"}};
    s.systemPrompts = {{AgentKind::Api, "say \"hi\" \\ then\nstop\x01 déjà"}};
    s.integrations = {true, false, true, false};
    s.projects = {{"p1", "One", "/p/1"}, {"p2", "Two", "/p/2"}, {"p3", "Three", "/p/3"}};
    s.activeProjectId = "p2";
    s.tokens.warnAbove = 18446744073709551615u;
    s.tokens.claudeCompactWindow = 0;
    s.tokens.defaultModels = {{AgentKind::OpenCode, "m"}};
    s.visionModel = "v";
    s.skillsDir = "/skills";
    s.disabledSkills = {"a", "b"};
    s.notifications = {false, true};
    s.updates.checkEveryMinutes = 4294967295u;
    s.logo = "fox";
    s.chatBackground = types::PresetBackground{"sea"};
    s.logging = {LogLevel::Off, LogLevel::Error, LogLevel::Warning, LogLevel::Trace, LogLevel::Info, false};
    s.terminal.env = {{"a", "1"}, {"B", std::nullopt}};
    s.terminal.cwd = "~";
    s.terminal.fontFamily = "Mono";
    s.terminal.lineHeight = 1.2f;
    s.terminal.letterSpacing = -0.5f;
    s.terminal.cursorStyle = CursorStyle::Underline;
    s.terminal.rightClickBehavior = RightClickBehavior::SelectWord;
    s.terminal.detectLocale = DetectLocale::Off;
    s.permissions.everywhere.defaults = {{PermissionKind::Command, Effect::Deny},
                                         {PermissionKind::Edit, Effect::Allow}};
    s.permissions.everywhere.rules = default_permission_rules();
    s.permissions.projects = {{"p1", ScopeRules{{}, {{"r", PermissionKind::Web, "*", Effect::Ask}}}}};
    s.permissions.seeded = true;
    s.confirmAnswers = true;
    s.steerWhileWorking = true;
    s.pluginsDir = "";
    s.disabledPlugins = {"x"};
    s.computerUse = true;
    s.checks = {true, {{"p1", false}}};
    return s;
}

TEST(SettingsWriting, DefaultRecord) {
    const Settings s;
    EXPECT_EQ(write_json(s), kDefaultText);
    EXPECT_EQ(stored_json(s), kDefaultText);
    const json::Value v = to_value(s);
    EXPECT_EQ(top_level_names(v),
              (std::vector<std::string>{
                  "activeProjectId", "agentPaths",     "agents",          "chatBackground",    "checks",
                  "computerUse",     "confirmAnswers", "disabledPlugins", "disabledSkills",    "integrations",
                  "logging",         "logo",           "notifications",   "onboarded",         "permissions",
                  "pluginsDir",      "projects",       "skillsDir",       "steerWhileWorking", "systemPrompts",
                  "terminal",        "theme",          "tokens",          "updates",           "visionModel"}));
    for (const char* absent : {"activeProjectId", "visionModel", "skillsDir", "logo", "pluginsDir"}) {
        EXPECT_TRUE(v.at(absent).is_null()) << absent;
    }
    EXPECT_TRUE(v.at("terminal").at("cwd").is_null());
    EXPECT_TRUE(v.at("terminal").at("fontFamily").is_null());
    // The value, printed, is the same document with every object in name order.
    EXPECT_EQ(*json::parse(kDefaultText), v);
}

TEST(SettingsWriting, ReadOnlyMembersAreNeverWritten) {
    auto s = from_json(R"({"agent":"codex","importLogDisabled":true})");
    MV_ASSERT_OK(s);
    EXPECT_EQ(s->agent, AgentKind::Codex);
    EXPECT_TRUE(s->importLogDisabled);
    for (const std::string& text : {write_json(*s), stored_json(*s), json::write_text(to_value(*s))}) {
        EXPECT_EQ(text.find("\"agent\""), std::string::npos) << text;
        EXPECT_EQ(text.find("importLogDisabled"), std::string::npos) << text;
    }
    // The array form comes back as an object.
    auto a = from_json("[true]");
    ASSERT_TRUE(a);
    EXPECT_EQ(write_json(*a).rfind(R"({"onboarded":true,"theme":"dark",)", 0), 0u);
}

TEST(SettingsWriting, Forms) {
    const Settings s = full_record();
    const std::string text = write_json(s);
    const std::string value = json::write_text(to_value(s));
    const auto has = [](const std::string& in, std::string_view part) { return in.find(part) != std::string::npos; };

    // Floats: shortest f32 in the text, exact widening in the value; whole values keep ".0".
    EXPECT_TRUE(has(text, R"("fontSize":14.0,"lineHeight":1.2,"letterSpacing":-0.5,)")) << text;
    EXPECT_TRUE(has(value, R"("letterSpacing":-0.5,"lineHeight":1.2000000476837158,)")) << value;
    EXPECT_TRUE(has(value, R"("fontSize":14.0,)")) << value;
    // Escapes: only the quotation mark, the reverse solidus and control characters.
    EXPECT_TRUE(has(text, R"("systemPrompts":{"api":"say \"hi\" \\ then\nstop\u0001 déjà"})")) << text;
    // Kind order in the text, name order in the value.
    EXPECT_TRUE(has(text, R"("everywhere":{"defaults":{"edit":"allow","command":"deny"},)")) << text;
    EXPECT_TRUE(has(value, R"("everywhere":{"defaults":{"command":"deny","edit":"allow"},)")) << value;
    EXPECT_TRUE(has(value, R"("agentPaths":{"claude":"/bin/claude","codex":"/bin/codex"})")) << value;
    // env is in byte order in both.
    EXPECT_TRUE(has(text, R"("env":{"B":null,"a":"1"})")) << text;
    EXPECT_TRUE(has(value, R"("env":{"B":null,"a":"1"})")) << value;
    EXPECT_TRUE(has(text, R"("chatBackground":{"kind":"preset","id":"sea"})")) << text;
    EXPECT_TRUE(has(value, R"("chatBackground":{"id":"sea","kind":"preset"})")) << value;
    EXPECT_TRUE(has(text, R"("warnAbove":18446744073709551615,)")) << text;
    EXPECT_TRUE(has(text, R"("checkEveryMinutes":4294967295})")) << text;

    // Projects: the interface's answer and the value carry them, the settings row never does.
    const std::string projects = R"("projects":[{"id":"p1","name":"One","path":"/p/1"},)"
                                 R"({"id":"p2","name":"Two","path":"/p/2"},{"id":"p3","name":"Three","path":"/p/3"}])";
    EXPECT_TRUE(has(text, projects)) << text;
    EXPECT_TRUE(has(value, projects)) << value;
    const std::string stored = stored_json(s);
    EXPECT_TRUE(has(stored, R"("activeProjectId":"p2")"));
    EXPECT_TRUE(has(stored, R"(,"projects":[],)")) << stored;
    EXPECT_EQ(s.projects.size(), 3u);

    // Floats that are not finite are null in both forms.
    Settings odd;
    odd.terminal.fontSize = std::numeric_limits<float>::quiet_NaN();
    odd.terminal.lineHeight = -std::numeric_limits<float>::infinity();
    EXPECT_TRUE(has(write_json(odd), R"("fontSize":null,"lineHeight":null,)"));
    EXPECT_TRUE(to_value(odd).at("terminal").at("fontSize").is_null());
    EXPECT_TRUE(to_value(odd).at("terminal").at("lineHeight").is_null());
    // An empty project map of the permissions is {} in both.
    EXPECT_TRUE(has(write_json(Settings{}), R"("projects":{},"seeded":false)"));
    EXPECT_TRUE(has(json::write_text(to_value(Settings{})), R"("projects":{},"seeded":false)"));
}

TEST(SettingsWriting, WrittenTextReadsBackEqual) {
    const Settings s = full_record();
    for (const std::string& text : {write_json(s), json::write_text(to_value(s))}) {
        auto back = from_json(text);
        MV_ASSERT_OK(back);
        EXPECT_EQ(*back, s);
        auto from_value = from_content(*json::parse(text));
        MV_ASSERT_OK(from_value);
        EXPECT_EQ(*from_value, s);
    }
    EXPECT_EQ(from_content(to_value(s)).value(), s);
    auto stored = from_json(stored_json(s));
    MV_ASSERT_OK(stored);
    Settings without_projects = s;
    without_projects.projects.clear();
    EXPECT_EQ(*stored, without_projects);
}

// Whatever the interface sends and the reader takes, the settings row written from it reads back
// at the next start; what would not read back (a float beyond f32) is refused when it arrives.
TEST(SettingsWriting, NothingAcceptedMakesTheRowUnreadable) {
    const char* floats[] = {"fontSize",
                            "lineHeight",
                            "letterSpacing",
                            "minimumContrastRatio",
                            "mouseWheelScrollSensitivity",
                            "fastScrollSensitivity"};
    const char* numbers[] = {"1e39",
                             "-1e39",
                             "1e308",
                             "-1.7976931348623157e308",
                             "3.4028236e38",
                             "3.4028235677973366e38",
                             "3.4028235e38",
                             "-3.40282356e38",
                             "1e-45",
                             "1e-46",
                             "-0",
                             "0.1",
                             "18446744073709551615",
                             "-9223372036854775808",
                             "16"};
    std::vector<std::string> refused;
    for (const char* member : floats) {
        for (const char* number : numbers) {
            const std::string doc = std::string(R"({"terminal":{")") + member + "\":" + number + "}}";
            auto sent = from_content(*json::parse(doc));
            if (!sent) {
                EXPECT_EQ(sent.error().rfind("invalid value: floating point `", 0), 0u) << doc << ": " << sent.error();
                EXPECT_NE(sent.error().find("`, expected f32"), std::string::npos) << sent.error();
                if (std::string_view(member) == "fontSize") refused.push_back(number);
                continue;
            }
            const std::string row = stored_json(*sent);
            auto loaded = from_json(row);
            MV_ASSERT_OK(loaded) << doc << " stored as " << row;
            EXPECT_EQ(*loaded, *sent) << doc;
        }
    }
    // Refused: what is at or beyond the f32 rounding boundary (FLT_MAX and half its last place).
    EXPECT_EQ(refused, (std::vector<std::string>{"1e39", "-1e39", "1e308", "-1.7976931348623157e308", "3.4028236e38",
                                                 "3.4028235677973366e38"}));
    EXPECT_EQ(from_content(*json::parse(R"({"terminal":{"fontSize":1e39}})")).error(),
              "invalid value: floating point `1e39`, expected f32");

    // Texts of every kind survive the round trip too.
    const char* doc = R"({"logo":"\u0000\u001f\"\\/\ud83d\ude00","terminal":{"env":{"":null,"\n":"\t"}},)"
                      R"("checks":{"projects":{"":true}},"permissions":{"projects":{"\"":{}}},)"
                      R"("disabledSkills":["\u007f","é"],"agentPaths":{"gemini":""}})";
    auto sent = from_content(*json::parse(doc));
    MV_ASSERT_OK(sent);
    auto loaded = from_json(stored_json(*sent));
    MV_ASSERT_OK(loaded);
    EXPECT_EQ(*loaded, *sent);
}

}  // namespace
