#include "provider/claude/input/input.h"

#include <gtest/gtest.h>

#include <regex>

#include "json/value.h"

namespace morvellan_server::provider::claude::input {
namespace {

TEST(ClaudeInput, UserMessage) {
    EXPECT_EQ(
        user_message("Hi \"you\"", {}),
        R"({"message":{"content":[{"text":"Hi \"you\"","type":"text"}],"role":"user"},"parent_tool_use_id":null,"session_id":"","type":"user"})");
    EXPECT_EQ(user_message("Look", {{"QUJD", "image/png"}, {"REVG", "image/jpeg"}}, "now"),
              R"({"message":{"content":[{"text":"Look","type":"text"},)"
              R"({"source":{"data":"QUJD","media_type":"image/png","type":"base64"},"type":"image"},)"
              R"({"source":{"data":"REVG","media_type":"image/jpeg","type":"base64"},"type":"image"}],"role":"user"},)"
              R"("parent_tool_use_id":null,"priority":"now","session_id":"","type":"user"})");
}

TEST(ClaudeInput, ControlRequests) {
    const std::regex interrupt(
        R"(\{"request":\{"subtype":"interrupt"\},"request_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","type":"control_request"\})");
    const std::string first = interrupt_request();
    EXPECT_TRUE(std::regex_match(first, interrupt)) << first;
    EXPECT_NE(first, interrupt_request());
    EXPECT_TRUE(std::regex_match(
        stop_task_request("k1"),
        std::regex(
            R"(\{"request":\{"subtype":"stop_task","task_id":"k1"\},"request_id":"[-0-9a-f]{36}","type":"control_request"\})")));
    EXPECT_EQ(
        background_tasks_request("t1", "q9"),
        R"({"request":{"subtype":"background_tasks","tool_use_id":"t1"},"request_id":"q9","type":"control_request"})");
}

TEST(ClaudeInput, PermissionResponse) {
    struct Row {
        const char* key;
        Decision decision;
        types::Answers answers;
        const char* line;
    };
    const Row rows[] = {
        {R"({"input":{"command":"ls","answers":{"old":"x"}},"request_id":"q1"})",
         Decision::Allow,
         {},
         R"({"response":{"request_id":"q1","response":{"behavior":"allow","updatedInput":{"answers":{"old":"x"},"command":"ls"}},"subtype":"success"},"type":"control_response"})"},
        {R"({"input":{"questions":[],"answers":{"old":"x"}},"request_id":"q1"})",
         Decision::Allow,
         {{"Colour?", {"Red", "Blue"}}, {"Size?", {}}},
         R"({"response":{"request_id":"q1","response":{"behavior":"allow","updatedInput":{"answers":{"Colour?":"Red, Blue","Size?":""},"questions":[]}},"subtype":"success"},"type":"control_response"})"},
        {R"({"request_id":7})",
         Decision::Allow,
         {{"Q", {"A"}}},
         R"({"response":{"request_id":7,"response":{"behavior":"allow","updatedInput":{"answers":{"Q":"A"}}},"subtype":"success"},"type":"control_response"})"},
        {R"({})",
         Decision::Allow,
         {},
         R"({"response":{"request_id":null,"response":{"behavior":"allow","updatedInput":null},"subtype":"success"},"type":"control_response"})"},
        // Answers cannot be set on a text or a list: the input goes back as it came.
        {R"({"input":["a"],"request_id":"q1"})",
         Decision::Allow,
         {{"Q", {"A"}}},
         R"({"response":{"request_id":"q1","response":{"behavior":"allow","updatedInput":["a"]},"subtype":"success"},"type":"control_response"})"},
        {R"({"input":{"command":"ls"},"request_id":"q1"})",
         Decision::Deny,
         {{"Q", {"A"}}},
         R"({"response":{"request_id":"q1","response":{"behavior":"deny","message":"The user denied this action."},"subtype":"success"},"type":"control_response"})"},
    };
    for (const Row& row : rows) {
        auto key = json::parse(row.key);
        ASSERT_TRUE(key);
        EXPECT_EQ(permission_response(*key, row.decision, row.answers), row.line) << row.key;
    }
}

}  // namespace
}  // namespace morvellan_server::provider::claude::input
