// The Action's JSON form, the names an action may hold, and the texts that report actions.
#include <gtest/gtest.h>

#include <string>

#include "harness/tools/computer.h"
#include "harness/tools/computer/internal/names.h"
#include "json/codec.h"
#include "support/record_cases.h"

namespace morvellan_server::harness::tools::computer {
namespace {

using morvellan_test::Case;

TEST(ComputerAction, ReadsEachKindWithItsDefaultsAndRefusesWhatTheReaderMustNot) {
    const Case cases[] = {
        {R"({"kind":"move","x":-5,"y":2147483647})", "ok {\"kind\":\"move\",\"x\":-5,\"y\":2147483647}"},
        {R"({"kind":"move","x":1,"y":2,"extra":[1,{"a":null}]})", "ok {\"kind\":\"move\",\"x\":1,\"y\":2}"},
        {R"({"kind":"click","x":1,"y":2})",
         "ok {\"kind\":\"click\",\"x\":1,\"y\":2,\"button\":\"left\",\"double\":false}"},
        {R"({"kind":"click","x":1,"y":2,"button":"  Right  ","double":true})",
         "ok {\"kind\":\"click\",\"x\":1,\"y\":2,\"button\":\"  Right  \",\"double\":true}"},
        {R"({"kind":"type","text":"hi\n"})", "ok {\"kind\":\"type\",\"text\":\"hi\\n\"}"},
        {R"({"kind":"key","key":"Enter"})", "ok {\"kind\":\"key\",\"key\":\"Enter\",\"modifiers\":[]}"},
        {R"({"kind":"key","key":"t","modifiers":["ctrl","Shift"]})",
         "ok {\"kind\":\"key\",\"key\":\"t\",\"modifiers\":[\"ctrl\",\"Shift\"]}"},
        {R"({"kind":"scroll","amount":-3})", "ok {\"kind\":\"scroll\",\"amount\":-3,\"horizontal\":false}"},
        {R"({"kind":"scroll","amount":3,"horizontal":true})",
         "ok {\"kind\":\"scroll\",\"amount\":3,\"horizontal\":true}"},
    };
    for (const Case& c : cases) EXPECT_EQ(morvellan_test::from_text<Action>(c.input), c.outcome) << c.input;

    // Numbers with a fraction or an exponent, out of the 32-bit range, strings, null for a
    // defaulted member, no kind and an unknown kind are all refused.
    const char* refused[] = {
        R"({"kind":"click","x":10.5,"y":2})",
        R"({"kind":"click","x":10.0,"y":2})",
        R"({"kind":"click","x":1e3,"y":2})",
        R"({"kind":"click","x":"10","y":2})",
        R"({"kind":"move","x":2147483648,"y":0})",
        R"({"kind":"move","x":-2147483649,"y":0})",
        R"({"kind":"click","x":1,"y":2,"button":null})",
        R"({"kind":"click","x":1,"y":2,"double":null})",
        R"({"kind":"key","key":"a","modifiers":null})",
        R"({"kind":"scroll","amount":1,"horizontal":1})",
        R"({"kind":"move","y":2})",
        R"({"x":1,"y":2})",
        R"({"kind":"drag","x":1,"y":2})",
        R"({"kind":"type"})",
    };
    for (const char* input : refused) {
        EXPECT_EQ(morvellan_test::from_text<Action>(input).substr(0, 4), "err ") << input;
        EXPECT_EQ(morvellan_test::from_value<Action>(input).substr(0, 4), "err ") << input;
    }
}

TEST(ComputerAction, ScreenshotImageWritesItsMembersInOrder) {
    EXPECT_TRUE(morvellan_test::golden(ScreenshotImage{"data:image/png;base64,AA==", 3, 2, 3, 2},
                                       R"({"dataUrl":"data:image/png;base64,AA==","width":3,"height":2,)"
                                       R"("screenWidth":3,"screenHeight":2})"));
}

TEST(ComputerAction, DescribesClicksTypingKeysAndScrolls) {
    const std::string forty(40, 'x');
    const std::string umlauts = "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4";
    const struct {
        Action action;
        std::string text;
    } cases[] = {
        {Click{3, -4, "left", false}, "Click left at 3, -4"},
        {Click{3, 4, " Right ", true}, "Double-click  Right  at 3, 4"},
        {Type{forty}, "Type \"" + forty + "\""},
        {Type{forty + "y"}, "Type \"" + forty + "\xE2\x80\xA6\""},
        // Characters, not bytes: 40 two-byte characters are whole, the 41st is cut.
        {Type{umlauts + umlauts + umlauts + umlauts}, "Type \"" + umlauts + umlauts + umlauts + umlauts + "\""},
        {Type{umlauts + umlauts + umlauts + umlauts + "z"},
         "Type \"" + umlauts + umlauts + umlauts + umlauts + "\xE2\x80\xA6\""},
        {Type{""}, "Type \"\""},
        {Key{"Enter", {}}, "Press Enter"},
        {Key{"t", {"Ctrl", " shift"}}, "Press Ctrl+ shift+t"},
        {Scroll{0, false}, "Scroll 0 down"},
        {Scroll{-3, false}, "Scroll -3 down"},
        {Scroll{3, true}, "Scroll 3 across"},
        {Scroll{-2147483647 - 1, true}, "Scroll -2147483648 across"},
        {Move{1, 2}, "Moved the pointer"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_action(c.action), c.text);
}

TEST(ComputerAction, NamesMatchTrimmedWithoutCaseAndRefusalsQuoteThemAsGiven) {
    const struct {
        const char* name;
        const char* outcome;
    } modifiers[] = {
        {"ctrl", "Control"},
        {"CONTROL", "Control"},
        {" Shift ", "Shift"},
        {"alt", "Alt"},
        {"Option", "Alt"},
        {"meta", "Meta"},
        {"cmd", "Meta"},
        {"command", "Meta"},
        {"win", "Meta"},
        {"SUPER", "Meta"},
        {"hyper", "Unknown modifier: hyper"},
        {" Fn ", "Unknown modifier:  Fn "},
        {"", "Unknown modifier: "},
    };
    const char* names[] = {"Control", "Shift", "Alt", "Meta"};
    for (const auto& c : modifiers) {
        const auto key = modifier_key(c.name);
        EXPECT_EQ(key ? names[static_cast<int>(*key)] : key.error(), std::string(c.outcome)) << c.name;
    }

    EXPECT_EQ(internal::button_number("left"), 1u);
    EXPECT_EQ(internal::button_number("  Right  "), 3u);
    EXPECT_EQ(internal::button_number("MIDDLE"), 2u);
    EXPECT_EQ(internal::button_number("back"), std::nullopt);
    EXPECT_EQ(default_button(), "left");

    using internal::NamedKey;
    const struct {
        const char* name;
        std::optional<NamedKey> named;
        char32_t character;
    } keys[] = {
        {"Enter", NamedKey::Return, 0},
        {"return", NamedKey::Return, 0},
        {"tab", NamedKey::Tab, 0},
        {"Esc", NamedKey::Escape, 0},
        {"escape", NamedKey::Escape, 0},
        {"space", NamedKey::Space, 0},
        {"backspace", NamedKey::BackSpace, 0},
        {"del", NamedKey::Delete, 0},
        {"Delete", NamedKey::Delete, 0},
        {"up", NamedKey::Up, 0},
        {"ArrowUp", NamedKey::Up, 0},
        {"down", NamedKey::Down, 0},
        {"arrowdown", NamedKey::Down, 0},
        {"left", NamedKey::Left, 0},
        {"arrowleft", NamedKey::Left, 0},
        {"right", NamedKey::Right, 0},
        {"arrowright", NamedKey::Right, 0},
        {"home", NamedKey::Home, 0},
        {"end", NamedKey::End, 0},
        {"PageUp", NamedKey::PageUp, 0},
        {"page_up", NamedKey::PageUp, 0},
        {"PAGE_DOWN", NamedKey::PageDown, 0},
        {"pagedown", NamedKey::PageDown, 0},
        {"A", std::nullopt, U'a'},
        {" x ", std::nullopt, U'x'},
        {"\xC3\x84", std::nullopt, U'\u00e4'},
        {"\xE2\x82\xAC", std::nullopt, U'\u20ac'},
    };
    for (const auto& c : keys) {
        const auto choice = internal::key_choice(c.name);
        ASSERT_TRUE(choice) << c.name;
        EXPECT_EQ(choice->named, c.named) << c.name;
        EXPECT_EQ(choice->character, c.character) << c.name;
    }
    for (const char* name : {"", "   ", "f5", "ab", "Enter!"}) EXPECT_FALSE(internal::key_choice(name)) << name;
}

}  // namespace
}  // namespace morvellan_server::harness::tools::computer
