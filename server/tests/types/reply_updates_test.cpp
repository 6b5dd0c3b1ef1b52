#include "types/reply_updates.h"

#include <gtest/gtest.h>

#include "json/codec.h"

namespace morvellan_server::types {
namespace {

// A reply as the rules see it: its text, parts and tool calls.
struct Reply {
    std::string text;
    std::vector<Part> parts;
    std::vector<ToolCall> tools;
    std::string parts_text() const { return json::to_text(parts); }
};

// Stands in for the approval record: the rules need only its id.
struct FakeApproval {
    std::string id;
};

ToolCall call(std::string id, std::uint64_t at) {
    return start_tool_call(std::move(id), "Bash", "make", std::nullopt, std::nullopt, at);
}

TEST(ReplyUpdates, TextClosesOpenThinkingAndExtendsTheLastTextPart) {
    Reply r;
    on_thinking(r.parts, "Let me ", std::nullopt, std::nullopt, 10);
    // The open part takes the text; the event's times are not used.
    on_thinking(r.parts, "look.", 99, 100, 11);
    on_text_delta(r.text, r.parts, "Hi", 20);
    on_text_delta(r.text, r.parts, " there", 21);
    EXPECT_EQ(r.text, "Hi there");
    EXPECT_EQ(r.parts_text(), R"([{"type":"thinking","text":"Let me look.","startedAt":10,"endedAt":20},)"
                              R"({"type":"text","text":"Hi there"}])");
}

TEST(ReplyUpdates, ThinkingWithItsOwnTimesIsClosedAndTextStartsANewPart) {
    Reply r;
    on_text_delta(r.text, r.parts, "A", 1);
    on_thinking(r.parts, "t1", 5, 8, 9);
    on_thinking(r.parts, "t2", std::nullopt, std::nullopt, 12);
    on_text_delta(r.text, r.parts, "B", 15);
    EXPECT_EQ(r.text, "AB");
    EXPECT_EQ(r.parts_text(), R"([{"type":"text","text":"A"},)"
                              R"({"type":"thinking","text":"t1","startedAt":5,"endedAt":8},)"
                              R"({"type":"thinking","text":"t2","startedAt":12,"endedAt":15},)"
                              R"({"type":"text","text":"B"}])");
}

TEST(ReplyUpdates, ToolApprovalAndPlanStepsCloseThinking) {
    Reply r;
    std::vector<FakeApproval> approvals;
    on_text_delta(r.text, r.parts, "Reading", 1);
    on_thinking(r.parts, "a", std::nullopt, std::nullopt, 2);
    on_tool_started(r.parts, r.tools, call("toolu_1", 3), 3);
    on_thinking(r.parts, "b", std::nullopt, std::nullopt, 4);
    on_approval_requested(r.parts, approvals, FakeApproval{"ap-1"}, 5);
    on_thinking(r.parts, "c", std::nullopt, std::nullopt, 6);
    on_plan_proposed(r.parts, "1. Fix", 7);
    // Text after a tool call starts a new text part.
    on_text_delta(r.text, r.parts, "Done", 8);
    EXPECT_EQ(r.parts_text(),
              R"([{"type":"text","text":"Reading"},)"
              R"({"type":"thinking","text":"a","startedAt":2,"endedAt":3},{"type":"tool","id":"toolu_1"},)"
              R"({"type":"thinking","text":"b","startedAt":4,"endedAt":5},{"type":"approval","id":"ap-1"},)"
              R"({"type":"thinking","text":"c","startedAt":6,"endedAt":7},{"type":"plan","text":"1. Fix"},)"
              R"({"type":"text","text":"Done"}])");
    ASSERT_EQ(r.tools.size(), 1u);
    EXPECT_EQ(r.tools[0].id, "toolu_1");
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0].id, "ap-1");
}

TEST(ReplyUpdates, Compaction) {
    Reply r;
    // Nothing to finish yet.
    on_compacted(r.parts, "lost");
    EXPECT_TRUE(r.parts.empty());

    on_thinking(r.parts, "x", std::nullopt, std::nullopt, 1);
    on_compacting(r.parts, 2);
    on_compacting(r.parts, 3);
    EXPECT_EQ(r.parts_text(), R"([{"type":"thinking","text":"x","startedAt":1,"endedAt":2},{"type":"compaction"}])");
    on_compacted(r.parts, "first");
    // Still the last part, so a further compacting adds nothing even once finished.
    on_compacting(r.parts, 4);
    on_text_delta(r.text, r.parts, "t", 5);
    on_compacting(r.parts, 6);
    on_compacted(r.parts, "second");
    on_text_delta(r.text, r.parts, "u", 7);
    // The nearest to the end takes the summary, and an event without one clears it.
    on_compacted(r.parts, std::nullopt);
    EXPECT_EQ(r.parts_text(), R"([{"type":"thinking","text":"x","startedAt":1,"endedAt":2},)"
                              R"({"type":"compaction","summary":"first"},{"type":"text","text":"t"},)"
                              R"({"type":"compaction"},{"type":"text","text":"u"}])");
}

TEST(ReplyUpdates, TurnEndClosesThinkingAndSettlesRunningCalls) {
    for (const bool complete : {true, false}) {
        Reply r;
        on_tool_started(r.parts, r.tools, call("a", 1), 1);
        on_tool_started(r.parts, r.tools, call("b", 2), 2);
        finish_tool_call(r.tools, "a", "ok", false, 3);
        on_thinking(r.parts, "wrap up", std::nullopt, std::nullopt, 4);
        on_turn_completed(r.parts, r.tools, complete, 9);
        EXPECT_EQ(std::get<ThinkingPart>(r.parts.back()).endedAt, 9u);
        EXPECT_EQ(r.tools[0].status, ToolStatus::Done);
        EXPECT_EQ(r.tools[0].endedAt, 3u);
        EXPECT_EQ(r.tools[1].status, complete ? ToolStatus::Done : ToolStatus::Error);
        EXPECT_EQ(r.tools[1].endedAt, 9u);
    }
    // A turn end with no open thinking part changes no part.
    Reply r;
    on_thinking(r.parts, "t", 1, 2, 3);
    on_turn_completed(r.parts, r.tools, true, 9);
    EXPECT_EQ(std::get<ThinkingPart>(r.parts.back()).endedAt, 2u);
}

}  // namespace
}  // namespace morvellan_server::types
