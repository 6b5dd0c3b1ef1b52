#include "settings/terminal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "settings/terminal_env.h"
#include "support/record_cases.h"
#include "support/result_assert.h"

namespace {

namespace json = morvellan_server::json;
using namespace morvellan_server::settings;
using morvellan_test::Case;
using morvellan_test::from_text;
using morvellan_test::from_value;
using morvellan_test::Position;
using morvellan_test::reads_as;

struct Accepted {
    const char* doc;
    std::function<void(TerminalSettings&)> change;  // from the defaults
};

const std::string kTwentyFour =
    "[{},true,null,\"auto\",null,14,1,0,\"normal\",\"bold\",\"block\",false,1,1000,false,"
    "\"copyPaste\",true,false,true,4.5,false,1,5,true]";

TEST(TerminalSettings, Accepted) {
    const Accepted cases[] = {
        {"{}", [](TerminalSettings&) {}},
        {"[]", [](TerminalSettings&) {}},
        {R"({"fontSize":16})", [](TerminalSettings& t) { t.fontSize = 16; }},
        {R"([{},false])", [](TerminalSettings& t) { t.inheritEnv = false; }},
        {R"({"cwd":null,"fontFamily":null})", [](TerminalSettings&) {}},
        {R"({"cwd":"   "})", [](TerminalSettings& t) { t.cwd = "   "; }},
        {R"({"env":{"b":"1","A":null}})",
         [](TerminalSettings& t) {
             t.env = {{"A", std::nullopt}, {"b", "1"}};
         }},
        {R"({"fontWeight":"600"})", [](TerminalSettings& t) { t.fontWeight = "600"; }},
        {R"({"rightClickBehavior":{"paste":null}})",
         [](TerminalSettings& t) { t.rightClickBehavior = RightClickBehavior::Paste; }},
        {R"({"cursorStyle":"line","detectLocale":{"on":null}})",
         [](TerminalSettings& t) {
             t.cursorStyle = CursorStyle::Line;
             t.detectLocale = DetectLocale::On;
         }},
        {R"({"minimumContrastRatio":7})", [](TerminalSettings& t) { t.minimumContrastRatio = 7; }},
        {R"({"fontSize":-2.5,"letterSpacing":-1e-2,"lineHeight":0})",
         [](TerminalSettings& t) {
             t.fontSize = -2.5f;
             t.letterSpacing = -0.01f;
             t.lineHeight = 0;
         }},
        {R"({"scrollback":4294967295,"cursorWidth":0})",
         [](TerminalSettings& t) {
             t.scrollback = 4294967295u;
             t.cursorWidth = 0;
         }},
        // The largest f32 and a magnitude that still rounds to it.
        {R"({"fontSize":3.4028235e38,"lineHeight":-3.40282356e38})",
         [](TerminalSettings& t) {
             t.fontSize = std::numeric_limits<float>::max();
             t.lineHeight = -std::numeric_limits<float>::max();
         }},
        // Names are exact: other spellings are skipped with their values.
        {R"({"font_size":20,"FontSize":"x","fontsize":[{}]})", [](TerminalSettings&) {}},
    };
    for (const auto& c : cases) {
        TerminalSettings expected;
        c.change(expected);
        EXPECT_TRUE(reads_as(c.doc, expected)) << c.doc;
    }
    auto t = json::from_text<TerminalSettings>(R"({"env":{"X":"1","X":null}})");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->env, (std::map<std::string, std::optional<std::string>>{{"X", std::nullopt}}));
}

TEST(TerminalSettings, RefusedFromText) {
    const Case cases[] = {
        {"null", "err invalid type: null, expected struct TerminalSettings"},
        {R"({"fontWeight":null})", "err invalid type: null, expected a string"},
        {R"({"fontSize":"x"})", "err invalid type: string \"x\", expected f32"},
        {R"({"fontSize":null})", "err invalid type: null, expected f32"},
        {R"({"fontSize":1e39})", "err invalid value: floating point `1e39`, expected f32"},
        {R"({"fastScrollSensitivity":-1e39})", "err invalid value: floating point `-1e39`, expected f32"},
        {R"({"scrollback":-1})", "err invalid value: integer `-1`, expected u32"},
        {R"({"scrollback":4294967296})", "err invalid value: integer `4294967296`, expected u32"},
        {R"({"cursorWidth":1.0})", "err invalid type: floating point `1.0`, expected u32"},
        {R"({"cursorStyle":"bar"})", "err unknown variant `bar`, expected one of `block`, `line`, `underline`"},
        {R"({"rightClickBehavior":"CopyPaste"})",
         "err unknown variant `CopyPaste`, expected one of `default`, `copyPaste`, `paste`, `selectWord`, `nothing`"},
        {R"({"detectLocale":true})", "err expected value"},
        {R"({"env":{"A":1}})", "err invalid type: integer `1`, expected a string"},
        {R"({"env":[]})", "err invalid type: sequence, expected a map"},
        {R"({"inheritEnv":"true"})", "err invalid type: string \"true\", expected a boolean"},
        {R"({"cwd":1})", "err invalid type: integer `1`, expected a string"},
        {R"({"smoothScrolling":true,"smoothScrolling":true})", "err duplicate field `smoothScrolling`"},
        {kTwentyFour.c_str(), "err trailing characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<TerminalSettings>(c.input, Position::Drop), c.outcome) << c.input;
}

TEST(TerminalSettings, RefusedFromValue) {
    const Case cases[] = {
        {"null", "err invalid type: null, expected struct TerminalSettings"},
        {kTwentyFour.c_str(), "err invalid length 24, expected fewer elements in array"},
        // A faulty element is reported before the length.
        {"[{},1,null,\"auto\",null,14,1,0,\"normal\",\"bold\",\"block\",false,1,1000,false,"
         "\"copyPaste\",true,false,true,4.5,false,1,5,true]",
         "err invalid type: integer `1`, expected a boolean"},
        {R"({"fontSize":"x"})", "err invalid type: string \"x\", expected f32"},
        {R"({"fontSize":1e39})", "err invalid value: floating point `1e39`, expected f32"},
        {R"({"scrollback":4294967296})", "err invalid value: integer `4294967296`, expected u32"},
        {R"({"scrollback":-1})", "err invalid value: integer `-1`, expected u32"},
        {R"({"scrollback":1000.0})", "err invalid type: floating point `1000.0`, expected u32"},
        {R"({"fontWeight":null})", "err invalid type: null, expected a string"},
        {R"({"env":null})", "err invalid type: null, expected a map"},
        {R"({"env":{"A":1}})", "err invalid type: integer `1`, expected a string"},
        {R"({"cursorStyle":{"line":1}})", "err invalid type: integer `1`, expected unit"},
        {R"({"cursorStyle":{}})", "err invalid value: map, expected map with a single key"},
        {R"({"cursorStyle":"Line"})", "err unknown variant `Line`, expected one of `block`, `line`, `underline`"},
        {R"({"cursorStyle":2})", "err invalid type: integer `2`, expected string or map"},
        // Members are met in name order: fontSize sorts before scrollback.
        {R"({"scrollback":-1,"fontSize":"x"})", "err invalid type: string \"x\", expected f32"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_value<TerminalSettings>(c.input), c.outcome) << c.input;
}

TEST(TerminalSettings, Written) {
    TerminalSettings t;
    EXPECT_EQ(json::to_text(t),
              R"({"env":{},"inheritEnv":true,"cwd":null,"detectLocale":"auto","fontFamily":null,"fontSize":14.0,)"
              R"("lineHeight":1.0,"letterSpacing":0.0,"fontWeight":"normal","fontWeightBold":"bold",)"
              R"("cursorStyle":"block","cursorBlinking":false,"cursorWidth":1,"scrollback":1000,)"
              R"("copyOnSelection":false,"rightClickBehavior":"copyPaste","altClickMovesCursor":true,)"
              R"("macOptionIsMeta":false,"drawBoldTextInBrightColors":true,"minimumContrastRatio":4.5,)"
              R"("smoothScrolling":false,"mouseWheelScrollSensitivity":1.0,"fastScrollSensitivity":5.0})");
    t.env = {{"a", "1"}, {"B", std::nullopt}};
    t.lineHeight = 1.2f;
    t.letterSpacing = std::numeric_limits<float>::quiet_NaN();
    t.fontSize = std::numeric_limits<float>::infinity();
    t.minimumContrastRatio = 7;
    t.cwd = "~/src";
    const std::string text = json::to_text(t);
    EXPECT_NE(text.find(R"("env":{"B":null,"a":"1"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("fontSize":null,"lineHeight":1.2,"letterSpacing":null)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("minimumContrastRatio":7.0)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("cwd":"~/src")"), std::string::npos) << text;
    const std::string value = json::write_text(json::to_value(t));
    EXPECT_EQ(value.rfind(R"({"altClickMovesCursor":true,"copyOnSelection":false,"cursorBlinking":false,)", 0), 0u)
        << value;
    EXPECT_NE(value.find(R"("env":{"B":null,"a":"1"})"), std::string::npos) << value;
    EXPECT_NE(value.find(R"("fontSize":null)"), std::string::npos) << value;
    EXPECT_NE(value.find(R"("letterSpacing":null,"lineHeight":1.2000000476837158)"), std::string::npos) << value;
    EXPECT_NE(value.find(R"("minimumContrastRatio":7.0)"), std::string::npos) << value;
}

TEST(TerminalSettings, FloatsReadBackExactly) {
    const float samples[] = {14.0f, 1.2f, 0.1f, -2.5f, 1e-45f, 3.4028235e38f, -0.0f, 123456.789f, 1e-7f};
    for (float f : samples) {
        TerminalSettings t;
        t.fontSize = f;
        auto back = json::from_text<TerminalSettings>(json::to_text(t));
        MV_ASSERT_OK(back);
        EXPECT_EQ(std::signbit(back->fontSize), std::signbit(f));
        EXPECT_EQ(back->fontSize, f) << json::to_text(f);
        auto from_value = json::from_value<TerminalSettings>(json::to_value(t));
        MV_ASSERT_OK(from_value);
        EXPECT_EQ(from_value->fontSize, f);
    }
}

TEST(TerminalEnv, Locale) {
    struct LangCase {
        DetectLocale mode;
        std::optional<std::string> lang;
        std::optional<std::string> set;
    };
    const LangCase cases[] = {
        {DetectLocale::Auto, "en_GB.utf8", std::nullopt},
        {DetectLocale::Auto, "de_DE.UTF-8", std::nullopt},
        {DetectLocale::Auto, "de_DE.ISO-8859-1", "de_DE.UTF-8"},
        {DetectLocale::Auto, std::nullopt, "en_US.UTF-8"},
        {DetectLocale::Auto, "C", "en_US.UTF-8"},
        {DetectLocale::Auto, "sr_RS@latin", "sr_RS.UTF-8"},
        {DetectLocale::On, "en_GB.utf8", "en_GB.UTF-8"},
        {DetectLocale::On, std::nullopt, "en_US.UTF-8"},
        {DetectLocale::Off, "C", std::nullopt},
        {DetectLocale::Off, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lang(c.mode, c.lang), c.set) << c.lang.value_or("(none)");
}

TEST(TerminalEnv, AppliedToTheShell) {
    TerminalSettings t;
    t.env = {{"LANG", "fr_FR"}, {"GONE", std::nullopt}, {"ONE", "1"}};
    Environment env{{"GONE", "x"}, {"LANG", "en_GB.utf8"}, {"PATH", "/bin"}};
    apply_terminal_env(t, env);
    EXPECT_EQ(env, (Environment{{"LANG", "fr_FR.UTF-8"}, {"ONE", "1"}, {"PATH", "/bin"}}));

    t.env.clear();
    t.detectLocale = DetectLocale::Off;
    Environment untouched{{"LANG", "C"}};
    apply_terminal_env(t, untouched);
    EXPECT_EQ(untouched, (Environment{{"LANG", "C"}}));

    EXPECT_EQ(start_folder(t), std::nullopt);
    t.cwd = " \t ";
    EXPECT_EQ(start_folder(t), std::nullopt);
    t.cwd = "/srv/a b";
    EXPECT_EQ(start_folder(t), "/srv/a b");
}

}  // namespace
