#include "provider/parsed/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/parsed_events.h"

namespace morvellan_server::provider::parsed {
namespace {

const events::ToolFinished& finished(const ParsedEvent& e) {
    return std::get<events::ToolFinished>(std::get<ServerEvent>(e));
}

TEST(ParsedEvents, ToolOutputIsCutAtACharacterBoundary) {
    std::string wide;
    while (wide.size() < 20000) wide += "\u20ac";  // three bytes each
    const auto cut = finished(tool_finished("r", "t", false, wide)).output;
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), 16383u);
    EXPECT_EQ(*cut, wide.substr(0, 16383));
    EXPECT_EQ(finished(tool_finished("r", "t", false, std::string(kToolOutputLimit + 9, 'a'))).output->size(),
              kToolOutputLimit);
    EXPECT_FALSE(finished(tool_finished("r", "t", true, " \n\t\n")).output);
    EXPECT_EQ(finished(tool_finished("r", "t", false, " lead\n")).output, " lead");
}

TEST(ParsedEvents, ToolStartedRunsFromNow) {
    auto e = tool_started("r1", {.id = "u", .name = "Bash", .summary = "ls", .subagent = std::nullopt, .parent = "p"});
    const auto& started = std::get<events::ToolStarted>(std::get<ServerEvent>(e));
    EXPECT_EQ(started.messageId, "r1");
    EXPECT_EQ(started.tool.status, types::ToolStatus::Running);
    EXPECT_EQ(started.tool.parent, "p");
    EXPECT_GT(started.tool.startedAt.value_or(0), 1'600'000'000'000u);
    EXPECT_FALSE(started.tool.endedAt || started.tool.output || started.tool.childThreadId || started.tool.lines);
}

TEST(ParsedEvents, TagsAndFilter) {
    std::vector<ParsedEvent> events = {text_delta("r", "a"), SessionId{"s"}, tool_started("r", {.id = "u"}),
                                       TurnFinished{}};
    EXPECT_EQ(tag(events[0]), 1u);
    EXPECT_EQ(tag(events[1]), 35u);
    EXPECT_EQ(tag(events[3]), 54u);
    EXPECT_EQ(tag(ParsedEvent(ApprovalRequest{})), 48u);
    const auto kept = filter_event_list(std::move(events));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<events::TextDelta>(kept[0]));
    EXPECT_TRUE(std::holds_alternative<events::ToolStarted>(kept[1]));
}

}  // namespace
}  // namespace morvellan_server::provider::parsed
