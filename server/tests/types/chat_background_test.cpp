#include "types/chat_background.h"

#include <gtest/gtest.h>

#include "support/record_cases.h"

namespace morvellan_server::types {
namespace {

using morvellan_test::Case;
using morvellan_test::from_text;
using morvellan_test::from_value;
using morvellan_test::golden;

TEST(ChatBackground, FromText) {
    const Case cases[] = {
        {R"({"id":"dunes","kind":"preset"})", R"(ok {"kind":"preset","id":"dunes"})"},
        {R"({"kind":"none","id":"dunes"})", R"(ok {"kind":"none"})"},
        {R"({"kind":"image","path":"/b/a.png","id":"x"})", R"(ok {"kind":"image","path":"/b/a.png"})"},
        {R"(["image","/b/a.png"])", R"(ok {"kind":"image","path":"/b/a.png"})"},
        {R"(["none"])", R"(ok {"kind":"none"})"},
        {R"(["preset"])",
         "err invalid length 0, expected struct variant ChatBackground::Preset with 1 element at line 1 "
         "column 10"},
        {R"({"kind":"preset"})", "err missing field `id` at line 1 column 17"},
        {R"({"kind":"image","path":null})", "err invalid type: null, expected a string at line 1 column 28"},
        {R"({"kind":"preset","id":"a","id":"b"})", "err duplicate field `id` at line 1 column 35"},
        {R"({"kind":"none","kind":"none"})", "err duplicate field `kind` at line 1 column 21"},
        {R"({"id":"a"})", "err missing field `kind` at line 1 column 10"},
        {R"({"kind":"Preset","id":"a"})",
         "err unknown variant `Preset`, expected one of `none`, `preset`, `image` at line 1 column 26"},
        {R"({"kind":1})", "err invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {R"("none")",
         R"(err invalid type: string "none", expected internally tagged enum ChatBackground at line 1 column 6)"},
        {"null", "err invalid type: null, expected internally tagged enum ChatBackground at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<ChatBackground>(c.input), c.outcome) << c.input;
    // A chat's own background: null is none, which differs from the none variant.
    EXPECT_EQ(from_text<std::optional<ChatBackground>>("null"), "ok null");
    EXPECT_EQ(from_text<std::optional<ChatBackground>>(R"({"kind":"none"})"), R"(ok {"kind":"none"})");
}

TEST(ChatBackground, FromValue) {
    const Case cases[] = {
        {R"({"path":"/b/a.png","kind":"image"})", R"(ok {"kind":"image","path":"/b/a.png"})"},
        {R"({"kind":"preset","id":5})", "err invalid type: integer `5`, expected a string"},
        {R"({"kind":"sunset"})", "err unknown variant `sunset`, expected one of `none`, `preset`, `image`"},
        {R"(["preset","dunes"])", R"(ok {"kind":"preset","id":"dunes"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_value<ChatBackground>(c.input), c.outcome) << c.input;
}

TEST(ChatBackground, Golden) {
    EXPECT_TRUE(golden(ChatBackground{}, R"({"kind":"none"})"));
    EXPECT_TRUE(golden(ChatBackground{PresetBackground{"dunes"}}, R"({"kind":"preset","id":"dunes"})"));
    EXPECT_TRUE(golden(ChatBackground{ImageBackground{"/home/u/.local/share/morvellan/backgrounds/a.png"}},
                       R"({"kind":"image","path":"/home/u/.local/share/morvellan/backgrounds/a.png"})"));
    // As a parsed value the members come in name order.
    EXPECT_EQ(json::write_text(json::to_value(ChatBackground{PresetBackground{"dunes"}})),
              R"({"id":"dunes","kind":"preset"})");
}

}  // namespace
}  // namespace morvellan_server::types
