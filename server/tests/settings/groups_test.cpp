#include "settings/groups.h"

#include <gtest/gtest.h>

#include "support/record_cases.h"
#include "support/result_assert.h"

namespace {

namespace json = morvellan_server::json;
using namespace morvellan_server::settings;
using morvellan_server::types::AgentKind;
using morvellan_test::Case;
using morvellan_test::from_text;
using morvellan_test::from_value;
using morvellan_test::Position;
using morvellan_test::reads_as;

// The defaults of a stored token group, which lacks the flag.
const char* const kStoredTokens =
    R"(ok {"showUsage":true,"warnAbove":150000,"askBeforeResume":true,"claudeCompactWindow":200000,)"
    R"("compactWindowDefaulted":false,"apiCompactWindow":128000,"codexCompactWindow":0,"opencodeCompactWindow":0,)"
    R"("antigravityCompactWindow":0,"defaultModels":{},"generateTitles":true})";

TEST(TokenSettings, FromText) {
    const Case cases[] = {
        {"{}", kStoredTokens},
        {"[]", kStoredTokens},
        {R"([false,5])",
         R"(ok {"showUsage":false,"warnAbove":5,"askBeforeResume":true,"claudeCompactWindow":200000,)"
         R"("compactWindowDefaulted":false,"apiCompactWindow":128000,"codexCompactWindow":0,"opencodeCompactWindow":0,)"
         R"("antigravityCompactWindow":0,"defaultModels":{},"generateTitles":true})"},
        {R"({"compactWindowDefaulted":true,"claudeCompactWindow":0,"warnAbove":18446744073709551615,)"
         R"("defaultModels":{"gemini":"g","antigravity":"a","claude":""}})",
         R"(ok {"showUsage":true,"warnAbove":18446744073709551615,"askBeforeResume":true,"claudeCompactWindow":0,)"
         R"("compactWindowDefaulted":true,"apiCompactWindow":128000,"codexCompactWindow":0,"opencodeCompactWindow":0,)"
         R"("antigravityCompactWindow":0,"defaultModels":{"claude":"","antigravity":"a"},"generateTitles":true})"},
        {R"({"warnAbove":null})", "err invalid type: null, expected u64"},
        {R"({"warnAbove":-1})", "err invalid value: integer `-1`, expected u64"},
        {R"({"warnAbove":1.5})", "err invalid type: floating point `1.5`, expected u64"},
        {R"({"warnAbove":1e3})", "err invalid type: floating point `1000.0`, expected u64"},
        {R"({"warnAbove":18446744073709551616})",
         "err invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"showUsage":"yes"})", "err invalid type: string \"yes\", expected a boolean"},
        {R"({"defaultModels":null})", "err invalid type: null, expected a map"},
        {R"({"defaultModels":{"cursor":"x"}})",
         "err unknown variant `cursor`, expected one of `claude`, `codex`, `antigravity`, `gemini`, `opencode`, `api`"},
        {R"({"generateTitles":false,"generateTitles":false})", "err duplicate field `generateTitles`"},
        {"null", "err invalid type: null, expected struct TokenSettings"},
        {"[true,1,true,1,true,1,1,1,1,{},true,1]", "err trailing characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<TokenSettings>(c.input, Position::Drop), c.outcome) << c.input;
}

TEST(TokenSettings, FromValue) {
    const Case cases[] = {
        {"{}", kStoredTokens},
        {"[true,150000,true,200000]", kStoredTokens},
        {"[true,1,true,1,true,1,1,1,1,{},true,1]", "err invalid length 12, expected fewer elements in array"},
        {R"({"warnAbove":-1})", "err invalid value: integer `-1`, expected u64"},
        {R"({"warnAbove":2.0})", "err invalid type: floating point `2.0`, expected u64"},
        {R"({"warnAbove":"1"})", "err invalid type: string \"1\", expected u64"},
        {R"({"defaultModels":{"Claude":"x"}})",
         "err unknown variant `Claude`, expected one of `claude`, `codex`, `antigravity`, `gemini`, `opencode`, `api`"},
        {R"({"defaultModels":{"claude":null}})", "err invalid type: null, expected a string"},
        {R"({"defaultModels":[]})", "err invalid type: sequence, expected a map"},
        {"null", "err invalid type: null, expected struct TokenSettings"},
        {"7", "err invalid type: integer `7`, expected struct TokenSettings"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_value<TokenSettings>(c.input), c.outcome) << c.input;

    // A parsed object visits its members in name order, so gemini (after antigravity) wins there,
    // while the text keeps the later one in the text.
    const char* doc = R"({"defaultModels":{"gemini":"g","antigravity":"a"}})";
    auto text = json::from_text<TokenSettings>(doc);
    auto value = json::from_value<TokenSettings>(*json::parse(doc));
    ASSERT_TRUE(text && value);
    EXPECT_EQ(text->defaultModels, (AgentMap{{AgentKind::Antigravity, "a"}}));
    EXPECT_EQ(value->defaultModels, (AgentMap{{AgentKind::Antigravity, "g"}}));
}

TEST(TokenSettings, CompactWindows) {
    TokenSettings fresh;
    EXPECT_TRUE(fresh.compactWindowDefaulted);

    struct WindowCase {
        const char* doc;
        std::uint64_t claude;
    };
    // After the load-time move the flag is always set; only an unmarked 0 moves.
    const WindowCase cases[] = {
        {"{}", 200000},
        {R"({"claudeCompactWindow":0})", 200000},
        {R"({"claudeCompactWindow":0,"compactWindowDefaulted":true})", 0},
        {R"({"claudeCompactWindow":5})", 5},
    };
    for (const auto& c : cases) {
        auto t = json::from_text<TokenSettings>(c.doc);
        MV_ASSERT_OK(t);
        settle_compact_window(*t);
        EXPECT_TRUE(t->compactWindowDefaulted) << c.doc;
        EXPECT_EQ(t->claudeCompactWindow, c.claude) << c.doc;
        // Once marked, a later 0 stays.
        t->claudeCompactWindow = 0;
        settle_compact_window(*t);
        EXPECT_EQ(t->claudeCompactWindow, 0u);
    }

    TokenSettings t;
    t.codexCompactWindow = 1;
    t.opencodeCompactWindow = 2;
    t.antigravityCompactWindow = 3;
    EXPECT_EQ(compact_window(t, AgentKind::Claude), 200000u);
    EXPECT_EQ(compact_window(t, AgentKind::Codex), 1u);
    EXPECT_EQ(compact_window(t, AgentKind::OpenCode), 2u);
    EXPECT_EQ(compact_window(t, AgentKind::Antigravity), 3u);
    EXPECT_EQ(compact_window(t, AgentKind::Api), 128000u);
}

TEST(LoggingSettings, Reads) {
    const Case text_cases[] = {
        {R"({"threads":"off"})",
         R"(ok {"app":"info","window":"info","agents":"info","imports":"info","threads":"off","threadMenu":true})"},
        {R"({"app":{"trace":null},"Threads":1})",
         R"(ok {"app":"trace","window":"info","agents":"info","imports":"info","threads":"debug","threadMenu":true})"},
        {R"({"app":"Info"})",
         "err unknown variant `Info`, expected one of `off`, `error`, `warning`, `info`, `debug`, `trace`"},
        {R"({"app":{"trace":1}})", "err invalid type: integer `1`, expected unit"},
        {R"({"app":{"trace":null,"off":null}})", "err expected value"},
        {R"({"app":{}})", "err expected value"},
        {R"({"app":null})", "err expected value"},
        {R"({"app":3})", "err expected value"},
        {R"({"app":["info"]})", "err expected value"},
        {"[]",
         R"(ok {"app":"info","window":"info","agents":"info","imports":"info","threads":"debug","threadMenu":true})"},
    };
    for (const auto& c : text_cases)
        EXPECT_EQ(from_text<LoggingSettings>(c.input, Position::Drop), c.outcome) << c.input;

    const Case value_cases[] = {
        {R"({"threads":"trace","colour":{"x":[1]}})",
         R"(ok {"app":"info","window":"info","agents":"info","imports":"info","threads":"trace","threadMenu":true})"},
        {R"({"app":{"trace":1}})", "err invalid type: integer `1`, expected unit"},
        {R"({"app":{}})", "err invalid value: map, expected map with a single key"},
        {R"({"app":{"trace":null,"off":null}})", "err invalid value: map, expected map with a single key"},
        {R"({"app":["info"]})", "err invalid type: sequence, expected string or map"},
        {R"({"app":null})", "err invalid type: null, expected string or map"},
        {R"({"app":"Info"})",
         "err unknown variant `Info`, expected one of `off`, `error`, `warning`, `info`, `debug`, `trace`"},
        {"null", "err invalid type: null, expected struct LoggingSettings"},
    };
    for (const auto& c : value_cases) EXPECT_EQ(from_value<LoggingSettings>(c.input), c.outcome) << c.input;
}

TEST(LogLevel, Admits) {
    EXPECT_TRUE(admits(LogLevel::Info, LogLevel::Error));
    EXPECT_TRUE(admits(LogLevel::Info, LogLevel::Info));
    EXPECT_FALSE(admits(LogLevel::Info, LogLevel::Debug));
    EXPECT_FALSE(admits(LogLevel::Trace, LogLevel::Off));
    EXPECT_FALSE(admits(LogLevel::Off, LogLevel::Error));
    EXPECT_EQ(static_cast<int>(LogLevel::Trace), 5);
}

TEST(Theme, Reads) {
    EXPECT_EQ(from_text<Theme>(R"({"light":null})", Position::Drop), R"(ok "light")");
    EXPECT_EQ(from_text<Theme>(R"("system")", Position::Drop), R"(ok "system")");
    EXPECT_EQ(from_text<Theme>(R"("Dark")", Position::Drop),
              "err unknown variant `Dark`, expected one of `light`, `dark`, `system`");
    EXPECT_EQ(from_text<Theme>("1", Position::Drop), "err expected value");
    EXPECT_EQ(from_value<Theme>(R"(["light"])"), "err invalid type: sequence, expected string or map");
    EXPECT_EQ(static_cast<int>(Theme::System), 2);
}

TEST(NotificationSettings, Reads) {
    EXPECT_EQ(from_text<NotificationSettings>(R"({"unknown":[1,{"a":[]}],"taskComplete":false})", Position::Drop),
              R"(ok {"goalComplete":true,"taskComplete":false})");
    EXPECT_EQ(from_text<NotificationSettings>(R"({"goalComplete":true,"goalComplete":false})", Position::Drop),
              "err duplicate field `goalComplete`");
    EXPECT_EQ(from_value<NotificationSettings>("[false]"), R"(ok {"goalComplete":false,"taskComplete":true})");
    EXPECT_EQ(from_value<NotificationSettings>("[false,false,false]"),
              "err invalid length 3, expected fewer elements in array");
    EXPECT_EQ(from_value<NotificationSettings>("[1,false,false]"), "err invalid type: integer `1`, expected a boolean");
    EXPECT_TRUE(reads_as("{}", NotificationSettings{}));
}

TEST(UpdateSettings, Reads) {
    const Case cases[] = {
        {"{}", R"(ok {"checkEveryMinutes":10})"},
        {R"({"checkEveryMinutes":5})", R"(ok {"checkEveryMinutes":5})"},
        {R"({"checkEveryMinutes":4294967295})", R"(ok {"checkEveryMinutes":4294967295})"},
        {R"({"checkEveryMinutes":4294967296})", "err invalid value: integer `4294967296`, expected u32"},
        {R"({"checkEveryMinutes":-1})", "err invalid value: integer `-1`, expected u32"},
        {R"({"checkEveryMinutes":10.0})", "err invalid type: floating point `10.0`, expected u32"},
        {R"({"checkEveryMinutes":"10"})", "err invalid type: string \"10\", expected u32"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_text<UpdateSettings>(c.input, Position::Drop), c.outcome) << c.input;
        EXPECT_EQ(from_value<UpdateSettings>(c.input), c.outcome) << c.input;
    }
    // Kept as given; the schedule clamps.
    EXPECT_EQ(update_interval_minutes(UpdateSettings{5}), 10u);
    EXPECT_EQ(update_interval_minutes(UpdateSettings{30}), 30u);
    EXPECT_EQ(update_interval_minutes(UpdateSettings{4294967295}), 60u);
}

TEST(CheckSettings, Reads) {
    auto checks = json::from_text<CheckSettings>(R"({"afterEveryTask":true,"projects":{"p1":false,"p2":true}})");
    MV_ASSERT_OK(checks);
    EXPECT_FALSE(checks_after_turn(*checks, "p1"));
    EXPECT_TRUE(checks_after_turn(*checks, "p3"));
    EXPECT_TRUE(checks_after_turn(*checks, std::nullopt));
    checks->afterEveryTask = false;
    EXPECT_TRUE(checks_after_turn(*checks, "p2"));
    EXPECT_FALSE(checks_after_turn(*checks, "p3"));

    EXPECT_EQ(from_text<CheckSettings>(R"({"projects":{"p":1}})", Position::Drop),
              "err invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(from_value<CheckSettings>(R"({"projects":{"p":null}})"), "err invalid type: null, expected a boolean");
    EXPECT_EQ(from_value<CheckSettings>(R"({"projects":null})"), "err invalid type: null, expected a map");
    EXPECT_EQ(from_text<CheckSettings>(R"({"projects":{"p":true,"p":false}})", Position::Drop),
              R"(ok {"afterEveryTask":false,"projects":{"p":false}})");
    EXPECT_TRUE(reads_as(R"([true,{"b":true,"a":false}])", CheckSettings{true, {{"a", false}, {"b", true}}}));
}

TEST(Integrations, AllFourRequired) {
    const Case text_cases[] = {
        {R"({"github":true,"terminal":true,"browser":true})", "err missing field `figma`"},
        {"{}", "err missing field `github`"},
        {"[true,false]", "err invalid length 2, expected struct Integrations with 4 elements"},
        {"[true,false,true,false,true]", "err trailing characters"},
        {R"([true,false,true,false])", R"(ok {"github":true,"terminal":false,"figma":true,"browser":false})"},
    };
    for (const auto& c : text_cases) EXPECT_EQ(from_text<Integrations>(c.input, Position::Drop), c.outcome) << c.input;
    const Case value_cases[] = {
        {R"({"github":true})", "err missing field `terminal`"},
        {"[true,false]", "err invalid length 2, expected struct Integrations with 4 elements"},
        {"[true,false,true,false,true]", "err invalid length 5, expected fewer elements in array"},
        {"null", "err invalid type: null, expected struct Integrations"},
    };
    for (const auto& c : value_cases) EXPECT_EQ(from_value<Integrations>(c.input), c.outcome) << c.input;
}

}  // namespace
