#include "types/reply_part.h"

#include <gtest/gtest.h>

#include "support/record_cases.h"

namespace morvellan_server::types {
namespace {

using morvellan_test::Case;
using morvellan_test::from_text;
using morvellan_test::golden;

TEST(Part, FromText) {
    const Case cases[] = {
        {R"({"type":"text","text":"Hi"})", R"(ok {"type":"text","text":"Hi"})"},
        {R"({"text":"Hi","type":"text"})", R"(ok {"type":"text","text":"Hi"})"},
        {R"({"type":"text","text":"Hi","id":"t1","summary":"s"})", R"(ok {"type":"text","text":"Hi"})"},
        {R"({"text":"Hi"})", "err missing field `type` at line 1 column 13"},
        {R"({"type":"text","type":"text","text":"Hi"})", "err duplicate field `type` at line 1 column 21"},
        {R"({"type":"Text","text":"Hi"})",
         "err unknown variant `Text`, expected one of `text`, `thinking`, `tool`, `plan`, `approval`, "
         "`compaction` at line 1 column 27"},
        {R"({"type":"reasoning","text":"Hi"})",
         "err unknown variant `reasoning`, expected one of `text`, `thinking`, `tool`, `plan`, `approval`, "
         "`compaction` at line 1 column 32"},
        {R"({"type":"text","text":"a","text":"b"})", "err duplicate field `text` at line 1 column 37"},
        {R"({"type":"thinking","text":"hm","startedAt":5})",
         R"(ok {"type":"thinking","text":"hm","startedAt":5,"endedAt":null})"},
        {R"({"type":"thinking","text":"hm","startedAt":5,"endedAt":null})",
         R"(ok {"type":"thinking","text":"hm","startedAt":5,"endedAt":null})"},
        {R"({"type":"thinking","text":"hm","startedAt":5,"endedAt":9})",
         R"(ok {"type":"thinking","text":"hm","startedAt":5,"endedAt":9})"},
        {R"({"type":"thinking","text":"hm"})", "err missing field `startedAt` at line 1 column 31"},
        {R"({"type":"thinking","text":"hm","startedAt":null})",
         "err invalid type: null, expected u64 at line 1 column 48"},
        {R"({"type":"thinking","text":"hm","startedAt":-5})",
         "err invalid value: integer `-5`, expected u64 at line 1 column 46"},
        {R"({"type":"thinking","text":"hm","startedAt":5,"endedAt":2.5})",
         "err invalid type: floating point `2.5`, expected u64 at line 1 column 59"},
        {R"({"type":"tool","id":"toolu_1"})", R"(ok {"type":"tool","id":"toolu_1"})"},
        {R"({"type":"tool"})", "err missing field `id` at line 1 column 15"},
        {R"({"type":"plan","text":"1. Read"})", R"(ok {"type":"plan","text":"1. Read"})"},
        {R"({"type":"approval","id":"ap-1"})", R"(ok {"type":"approval","id":"ap-1"})"},
        {R"({"type":"compaction"})", R"(ok {"type":"compaction"})"},
        {R"({"type":"compaction","summary":null})", R"(ok {"type":"compaction"})"},
        {R"({"type":"compaction","summary":"Earlier: set-up"})",
         R"(ok {"type":"compaction","summary":"Earlier: set-up"})"},
        {R"(["thinking","hm",5,null])", R"(ok {"type":"thinking","text":"hm","startedAt":5,"endedAt":null})"},
        {R"(["thinking","hm",5])",
         "err invalid length 2, expected struct variant Part::Thinking with 3 elements at line 1 column 19"},
        {R"(["compaction"])", R"(ok {"type":"compaction"})"},
        {R"(["compaction","s"])", R"(ok {"type":"compaction","summary":"s"})"},
        {R"(["text","Hi"])", R"(ok {"type":"text","text":"Hi"})"},
        {R"(["text","Hi","again"])", "err invalid length 2, expected fewer elements in array at line 1 column 21"},
        {R"(["text"])", "err invalid length 0, expected struct variant Part::Text with 1 element at line 1 column 8"},
        {R"(["tool","t1"])", R"(ok {"type":"tool","id":"t1"})"},
        {R"([])", "err missing field `type` at line 1 column 2"},
        {R"("text")", R"(err invalid type: string "text", expected internally tagged enum Part at line 1 column 6)"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<Part>(c.input), c.outcome) << c.input;
}

TEST(Part, Golden) {
    const std::vector<Part> parts{
        ThinkingPart{"Look first.", 1700000000000, 1700000001000},
        TextPart{"Reading.\n"},
        ToolPart{"toolu_1"},
        ApprovalPart{"ap-1"},
        PlanPart{"1. Fix\n2. Test"},
        CompactionPart{"Kept the plan."},
        CompactionPart{},
        ThinkingPart{"still", 1700000002000, std::nullopt},
    };
    EXPECT_TRUE(golden(parts, R"([{"type":"thinking","text":"Look first.","startedAt":1700000000000,)"
                              R"("endedAt":1700000001000},{"type":"text","text":"Reading.\n"},)"
                              R"({"type":"tool","id":"toolu_1"},{"type":"approval","id":"ap-1"},)"
                              R"({"type":"plan","text":"1. Fix\n2. Test"},)"
                              R"({"type":"compaction","summary":"Kept the plan."},{"type":"compaction"},)"
                              R"({"type":"thinking","text":"still","startedAt":1700000002000,"endedAt":null}])"));
    // The parts column: one refused part fails the whole list, which the store then reads as empty.
    EXPECT_EQ(from_text<std::vector<Part>>(R"([{"type":"text","text":"a"},{"type":"thinking","text":"b"}])"),
              "err missing field `startedAt` at line 1 column 58");
}

}  // namespace
}  // namespace morvellan_server::types
