#include "json/value.h"

#include <gtest/gtest.h>

#include <string>

#include "support/result_assert.h"

namespace morvellan_server::json {
namespace {

std::string wide_object(std::size_t members) {
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) {
        if (i > 0) text += ',';
        text += "\"m" + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
}

TEST(ParseOrdered, MembersKeepTheirOrderAndARepeatedNameTakesTheLaterValue) {
    // Small objects and objects past the point where names are indexed behave alike.
    for (const std::size_t size : {3u, 15u, 16u, 17u, 40u, 1000u}) {
        std::string text = wide_object(size);
        text.pop_back();
        text += R"(,"m0":"again","m)" + std::to_string(size - 1) + R"(":"last"})";
        auto parsed = parse_ordered(text);
        MV_ASSERT_OK(parsed);
        ASSERT_EQ(parsed->size(), size);
        auto it = parsed->begin();
        EXPECT_EQ(it.key(), "m0");
        EXPECT_EQ(it.value(), "again");
        for (std::size_t i = 1; i + 1 < size; ++i) {
            ++it;
            EXPECT_EQ(it.key(), "m" + std::to_string(i));
            EXPECT_EQ(it.value(), i);
        }
        EXPECT_EQ((*parsed)["m" + std::to_string(size - 1)], "last");
    }
}

// A wide object once cost the square of its member count; bench/ordered_parse.cpp measures the
// time, this the result.
TEST(ParseOrdered, AWideObjectIsBuiltWhole) {
    const std::string text = wide_object(200000);
    auto parsed = parse_ordered(text);
    MV_ASSERT_OK(parsed);
    EXPECT_EQ(parsed->size(), 200000u);
    EXPECT_EQ(parsed->back(), 199999u);
}

TEST(PrettyText, TwoBlankIndentationAndTheCompactEscapes) {
    auto value = parse(R"({"b":[1,{"c":"x\"\u007f\n"},[],{}],"a":-2.5,"e":{}})");
    ASSERT_TRUE(value);
    EXPECT_EQ(
        pretty_text(*value),
        "{\n  \"a\": -2.5,\n  \"b\": [\n    1,\n    {\n      \"c\": \"x\\\"\x7f\\n\"\n    },\n    [],\n    {}\n  ],\n"
        "  \"e\": {}\n}");
    EXPECT_EQ(pretty_text(Value::array()), "[]");
    EXPECT_EQ(pretty_text(Value("s")), "\"s\"");
}

}  // namespace
}  // namespace morvellan_server::json
