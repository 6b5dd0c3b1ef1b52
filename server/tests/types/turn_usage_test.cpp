#include "types/turn_usage.h"

#include <gtest/gtest.h>

#include "support/record_cases.h"

namespace morvellan_server::types {
namespace {

using morvellan_test::Case;
using morvellan_test::from_text;
using morvellan_test::from_value;
using morvellan_test::golden;

TEST(TokenUsage, FromText) {
    const Case cases[] = {
        {R"({"input":0,"cacheRead":0,"cacheWrite":0,"output":0,"context":0})",
         R"(ok {"input":0,"cacheRead":0,"cacheWrite":0,"output":0,"context":0})"},
        {R"([1,2,3,4,18446744073709551615])",
         R"(ok {"input":1,"cacheRead":2,"cacheWrite":3,"output":4,"context":18446744073709551615})"},
        {R"({"input":9223372036854775808,"cacheRead":0,"cacheWrite":0,"output":0,"context":0})",
         R"(ok {"input":9223372036854775808,"cacheRead":0,"cacheWrite":0,"output":0,"context":0})"},
        {R"({"input":1,"cacheRead":2,"cacheWrite":3,"output":4})", "err missing field `context` at line 1 column 51"},
        {R"({"input":null,"cacheRead":2,"cacheWrite":3,"output":4,"context":5})",
         "err invalid type: null, expected u64 at line 1 column 13"},
        {R"({"input":-1,"cacheRead":2,"cacheWrite":3,"output":4,"context":5})",
         "err invalid value: integer `-1`, expected u64 at line 1 column 11"},
        {R"({"input":1.5,"cacheRead":2,"cacheWrite":3,"output":4,"context":5})",
         "err invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
        {R"([1,2,3,4])", "err invalid length 4, expected struct TokenUsage with 5 elements at line 1 column 9"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<TokenUsage>(c.input), c.outcome) << c.input;
}

TEST(TurnTrees, FromTextAndValue) {
    const Case text_cases[] = {
        {R"({"before":"4b825dc6","after":"4b825dc6"})", R"(ok {"before":"4b825dc6","after":"4b825dc6"})"},
        {R"({"after":"b","before":"a","extra":1})", R"(ok {"before":"a","after":"b"})"},
        {R"({"before":"a"})", "err missing field `after` at line 1 column 14"},
        {R"({"before":"a","after":null})", "err invalid type: null, expected a string at line 1 column 26"},
    };
    for (const auto& c : text_cases) EXPECT_EQ(from_text<TurnTrees>(c.input), c.outcome) << c.input;
    // The turn argument of the commands that show a turn's files.
    const Case value_cases[] = {
        {R"(["a","b"])", R"(ok {"before":"a","after":"b"})"},
        {R"({"before":"a","after":"b","x":[]})", R"(ok {"before":"a","after":"b"})"},
        {R"(["a","b","c"])", "err invalid length 3, expected fewer elements in array"},
        {R"(["a"])", "err invalid length 1, expected struct TurnTrees with 2 elements"},
        {R"({"before":"a","after":7})", "err invalid type: integer `7`, expected a string"},
        {R"("a")", R"(err invalid type: string "a", expected struct TurnTrees)"},
    };
    for (const auto& c : value_cases) EXPECT_EQ(from_value<TurnTrees>(c.input), c.outcome) << c.input;
}

TEST(Refusal, FromText) {
    const Case cases[] = {
        {R"({"explanation":"Blocked."})", R"(ok {"category":null,"explanation":"Blocked."})"},
        {R"({"category":null,"explanation":"Blocked."})", R"(ok {"category":null,"explanation":"Blocked."})"},
        {R"({"explanation":"Blocked.","category":"cyber"})", R"(ok {"category":"cyber","explanation":"Blocked."})"},
        {R"([null,"Blocked."])", R"(ok {"category":null,"explanation":"Blocked."})"},
        {R"(["Blocked."])", "err invalid length 1, expected struct Refusal with 2 elements at line 1 column 12"},
        {R"({"category":"cyber"})", "err missing field `explanation` at line 1 column 20"},
        {R"({"category":"cyber","explanation":null})", "err invalid type: null, expected a string at line 1 column 38"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<Refusal>(c.input), c.outcome) << c.input;
}

TEST(TurnUsage, Golden) {
    EXPECT_TRUE(golden(TokenUsage{12, 30000, 1500, 420, 31512},
                       R"({"input":12,"cacheRead":30000,"cacheWrite":1500,"output":420,"context":31512})"));
    EXPECT_TRUE(golden(TurnTrees{"8f3a", "c01d"}, R"({"before":"8f3a","after":"c01d"})"));
    EXPECT_TRUE(golden(Refusal{std::nullopt, "The reply was stopped."},
                       R"({"category":null,"explanation":"The reply was stopped."})"));
    EXPECT_TRUE(golden(Refusal{"cyber", "No."}, R"({"category":"cyber","explanation":"No."})"));
    EXPECT_NE((Refusal{std::nullopt, "No."}), (Refusal{"", "No."}));
}

}  // namespace
}  // namespace morvellan_server::types
