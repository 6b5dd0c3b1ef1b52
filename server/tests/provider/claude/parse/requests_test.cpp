#include "provider/claude/parse/requests.h"

#include <gtest/gtest.h>

#include "support/parsed_events.h"

namespace morvellan_server::provider::claude::parse {
namespace {

std::string request(std::string_view text) {
    auto line = json::parse(text);
    if (!line) return "bad fixture: " + line.error();
    return morvellan_test::describe(parse_control_request(*line, "/p/"));
}

TEST(ClaudeRequests, ControlRequests) {
    struct Row {
        const char* line;
        const char* event;
    };
    const Row rows[] = {
        {R"({"type":"control_request","request_id":"q1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"git  status\n"}}})",
         "approval Run command | git status | command git  status\n"},
        {R"({"request_id":"q1","request":{"subtype":"can_use_tool","tool_name":"Write","input":{"file_path":"/p/a.txt"}}})",
         "approval Edit file | a.txt | edit /p/a.txt"},
        {R"({"request_id":"q1","request":{"subtype":"can_use_tool","tool_name":"mcp__files__read","display_name":"files - read","input":{},"description":" Reads\na file "}})",
         "approval Use files - read | Reads a file | mcp files/read"},
        {R"({"request_id":"q1","request":{"subtype":"can_use_tool","tool_name":"Skill","input":{"skill":"pdf"}}})",
         "approval Use Skill | pdf"},
        {R"({"request_id":"q1","request":{"subtype":"can_use_tool","tool_name":7}})", "approval Use a tool | "},
        {R"({"request_id":"q1","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":"no"}}})",
         "approval Question | "},
        {R"({"request_id":"q1","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[{"header":5},{"question":"Which?","options":[{"label":"A"},{"description":"no label"}]}]}}})",
         "approval Question | Which? | 1 questions"},
        {R"({"request_id":{"n":1},"request":{"subtype":"hook_callback"}})",
         R"(stdin {"response":{"error":"Not supported by Morvellan","request_id":{"n":1},"subtype":"error"},"type":"control_response"})"},
        {R"({"request":{}})",
         R"(stdin {"response":{"error":"Not supported by Morvellan","request_id":null,"subtype":"error"},"type":"control_response"})"},
    };
    for (const Row& row : rows) EXPECT_EQ(request(row.line), row.event) << row.line;
}

TEST(ClaudeRequests, ReplyKeyEchoesInputAndId) {
    auto line = json::parse(
        R"({"request_id":"q1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}})");
    ASSERT_TRUE(line);
    auto event = parse_control_request(*line, "/p");
    ASSERT_TRUE(std::holds_alternative<parsed::ApprovalRequest>(event));
    EXPECT_EQ(json::write_text(std::get<parsed::ApprovalRequest>(event).replyKey),
              R"({"input":{"command":"ls"},"request_id":"q1"})");
    auto bare = json::parse(R"({"request":{"subtype":"can_use_tool","tool_name":"Bash"}})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(json::write_text(std::get<parsed::ApprovalRequest>(parse_control_request(*bare, "/p")).replyKey),
              R"({"input":null,"request_id":null})");
}

TEST(ClaudeRequests, Questions) {
    auto input = json::parse(R"({"questions":[
        {"question":"Colour?","header":"Pick","multiSelect":"yes","options":[{"label":"Red","description":"warm"},{"label":"Blue"},{"label":3}]},
        {"question":"Size?","multiSelect":true,"options":"none"},
        {"header":"skipped"}]})");
    ASSERT_TRUE(input);
    const auto questions = read_questions(*input);
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[0].id, "Colour?");
    EXPECT_EQ(questions[0].header, "Pick");
    EXPECT_FALSE(questions[0].multiSelect);
    ASSERT_EQ(questions[0].options.size(), 2u);
    EXPECT_EQ(questions[0].options[0].description, "warm");
    EXPECT_EQ(questions[0].options[1].description, "");
    EXPECT_EQ(questions[1].header, "");
    EXPECT_TRUE(questions[1].multiSelect);
    EXPECT_TRUE(questions[1].options.empty());
}

}  // namespace
}  // namespace morvellan_server::provider::claude::parse
