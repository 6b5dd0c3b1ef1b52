#include "provider/claude/parse/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/parsed_events.h"

namespace morvellan_server::provider::claude::parse {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<std::string> parse(std::string_view text) {
    auto line = json::parse(text);
    if (!line) return {"bad fixture: " + line.error()};
    return morvellan_test::describe(parse_line(*line, "/p", "r1"));
}

struct Table {
    const char* line;
    std::vector<std::string> events;
};

void check(const std::vector<Table>& table) {
    for (const Table& row : table) EXPECT_THAT(parse(row.line), ElementsAreArray(row.events)) << row.line;
}

const std::string kContext =
    "Claude stopped: the prompt exceeds the model's context window. Run /compact or start a new task.";

TEST(ClaudeStream, ResultLines) {
    check({
        {R"({"type":"result","subtype":"success","terminal_reason":"end_turn","result":"hi"})", {"turnFinished"}},
        {R"({"type":"result","is_error":true,"result":"","errors":["[ede_diagnostic] x","No conversation found with session ID: abc"]})",
         {"sessionLost", "error No conversation found with session ID: abc", "turnFinished"}},
        {R"({"type":"result","subtype":"error_max_turns","terminal_reason":"prompt_too_long"})",
         {"error " + kContext, "turnFinished"}},
        {R"({"type":"result","subtype":"error_during_execution","is_error":true,"terminal_reason":"aborted_streaming","errors":["boom"]})",
         {"cutOff", "turnFinished"}},
        {R"({"type":"result","subtype":"success","terminal_reason":"budget_exhausted","result":"Spent."})",
         {"error Spent.", "turnFinished"}},
        {R"({"type":"result","subtype":"success","terminal_reason":"budget_exhausted"})",
         {"error Claude stopped: the turn's token budget ran out.", "turnFinished"}},
        {R"({"type":"result","is_error":true})", {"error error", "turnFinished"}},
        // An error result's own text wins over its errors list.
        {R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 529","errors":["x"]})",
         {"error API Error: 529", "turnFinished"}},
        {R"({"type":"result","subtype":"success","is_error":true,"errors":[5,"[ede_diagnostic] only"]})",
         {"error success", "turnFinished"}},
    });
}

TEST(ClaudeStream, ApiRetry) {
    check({
        {R"({"type":"system","subtype":"api_retry","no_response":{"waited_ms":45999},"attempt":2,"max_retries":10})",
         {"retrying no response for 45s 2/10"}},
        {R"({"type":"system","subtype":"api_retry","error":"overloaded","error_status":529,"attempt":1,"max_retries":1})",
         {"retrying API overloaded 1/1"}},
        {R"({"type":"system","subtype":"api_retry","error_status":529})", {"retrying API error 529 0/0"}},
        {R"({"type":"system","subtype":"api_retry"})", {"retrying API error 0/0"}},
        {R"({"type":"system","subtype":"api_retry","error":"authentication_failed","attempt":-1})",
         {"retrying authentication failed 0/0"}},
        {R"({"type":"system","subtype":"api_retry","error":"rate_limit","no_response":{"waited_ms":-5}})",
         {"retrying rate limited 0/0"}},
        {R"({"type":"system","subtype":"api_retry","parent_tool_use_id":"t1","error":"overloaded"})", {}},
    });
}

TEST(ClaudeStream, Init) {
    check({
        {R"({"type":"system","subtype":"init","session_id":"s1"})", {"session s1", "slash"}},
        {R"({"type":"system","subtype":"init","slash_commands":["/review ","/","compact",7,"//x"]})",
         {"slash review compact x"}},
        {R"({"type":"system","subtype":"init","session_id":5,"slash_commands":"compact"})", {"slash"}},
    });
}

TEST(ClaudeStream, TaskLines) {
    check({
        {R"({"type":"system","subtype":"task_started","tool_use_id":"t1","task_id":"k1","task_type":"local_agent","description":"Job","run_id":"r","is_backgrounded":true})",
         {"taskStarted k1 tool=t1 kind=local_agent \"Job\" run=r main bg"}},
        {R"({"type":"system","subtype":"task_started","tool_use_id":"t1","task_id":"k1","owned_by_subagent":true})",
         {"taskStarted k1 tool=t1 kind= \"\" run=- sub"}},
        {R"({"type":"system","subtype":"task_started","task_id":"k1"})", {}},
        {R"({"type":"system","subtype":"task_updated","task_id":"k1","patch":{"status":"completed"}})",
         {"taskEnded k1 done -"}},
        {R"({"type":"system","subtype":"task_updated","task_id":"k1","patch":{"status":"running"}})",
         {"taskUpdated k1 - running"}},
        {R"({"type":"system","subtype":"task_updated","task_id":"k1","patch":{"status":"paused","description":"D"}})",
         {"taskUpdated k1 D waiting"}},
        {R"({"type":"system","subtype":"task_updated","task_id":"k1","patch":{"is_backgrounded":true,"status":"killed"}})",
         {"taskUpdated k1 - bg", "taskEnded k1 stopped -"}},
        {R"({"type":"system","subtype":"task_updated","task_id":"k1","patch":{}})", {}},
        {R"({"type":"system","subtype":"task_progress","task_id":"k1","summary":"half","description":"d"})",
         {"taskProgress k1 half"}},
        {R"({"type":"system","subtype":"task_progress","task_id":"k1","description":"d"})", {"taskProgress k1 d"}},
        {R"({"type":"system","subtype":"task_progress","task_id":"k1"})", {}},
        {R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"a"},{"task_id":"b","ambient":true},{"id":"c"},{"task_id":"d"}]})",
         {"taskList a d"}},
        {R"({"type":"system","subtype":"background_tasks_changed","tasks":{}})", {"taskList"}},
        {R"({"type":"system","subtype":"task_notification","task_id":"k1","status":"failed","summary":"S","output_file":"/o"})",
         {"taskEnded k1 failed S file"}},
        {R"({"type":"system","subtype":"task_notification","task_id":"k1"})", {"taskEnded k1 stopped -"}},
        {R"({"type":"system","subtype":"status","status":"compacting"})", {"compacting"}},
        {R"({"type":"system","subtype":"status","status":"compacting","parent_tool_use_id":"t"})", {}},
    });
}

TEST(ClaudeStream, RateLimits) {
    check({
        {R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{"seven_day":{"utilization":0.5,"resetsAt":1700000000}}}})",
         {"limits Weekly=50.0@1700000000000"}},
        {R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{"seven_day_sonnet":{"utilization":1},"five_hour":{"utilization":0.25,"resetsAt":-3},"seven_day":{"utilization":"0.5"}}}})",
         {"limits Session (5h)=25.0@- Weekly · Sonnet=100.0@-"}},
        {R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{"seven_day":{"utilization":"0.5"}}}})", {}},
        {R"({"type":"rate_limit_event"})", {}},
    });
}

TEST(ClaudeStream, GoalTexts) {
    struct Row {
        const char* text;
        const char* event;
    };
    const Row rows[] = {
        {"Goal active: Ship the release (3 checks so far)", "goal objective \"Ship the release\" 3"},
        {"Goal set: Write docs\n\nAttached:\n- a.png (image)", "goal objective \"Write docs\" 0"},
        {"No goal set", "goal cleared"},
        {"Goal cleared.", "goal cleared"},
        {"Goal set", ""},
        {"Goal active: A (x) b (+7 checks)\nmore", "goal objective \"A (x) b\" 7"},
        {"Goal active: A (-1 checks)", "goal objective \"A\" 0"},
        {"Goal active: A (99999999999 checks)", "goal objective \"A\" 0"},
        {"Goal active: A (", "goal objective \"A\" 0"},
        {"Goal active: Only objective", "goal objective \"Only objective\" -"},
        {"Goal active: Line one\nline two (4 checks)", "goal objective \"Line one\nline two (4 checks)\" 4"},
        {"Something else entirely", ""},
    };
    for (const Row& row : rows) {
        auto event = goal_status_event(row.text);
        EXPECT_EQ(event ? morvellan_test::describe(parsed::ParsedEvent(*event)) : "", row.event) << row.text;
    }
}

TEST(ClaudeStream, StreamEvents) {
    check({
        {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}}})",
         {"text Hi"}},
        {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}})",
         {}},
        {R"({"type":"stream_event","parent_tool_use_id":"t1","event":{"delta":{"type":"text_delta","text":"Hi"}}})",
         {}},
        {R"({"type":"stream_event","event":{"delta":{"type":"thinking_delta","thinking":"Hm"}}})", {"thinking Hm"}},
        {R"({"type":"stream_event","event":{"type":"message_delta","delta":{"stop_reason":"end_turn"}}})",
         {"goal answerEnded"}},
        {R"({"type":"stream_event","event":{"type":"message_delta","delta":{"stop_reason":"refusal","stop_details":{"category":"cyber","explanation":"No."}}}})",
         {"refused cyber No."}},
        {R"({"type":"stream_event","event":{"type":"message_delta","delta":{"stop_reason":"refusal","stop_details":null}}})",
         {"refused - Claude's response was stopped by a safety classifier."}},
        {R"({"type":"stream_event","parent_tool_use_id":"t1","event":{"type":"message_delta","delta":{"stop_reason":"refusal"}}})",
         {}},
        {R"({"type":"abc","event":{}})", {}},
        {R"({"type":"stream_event_with_a_long_name","event":{}})", {}},
        {R"([1,2])", {}},
    });
}

TEST(ClaudeStream, AssistantAndUserLines) {
    check({
        {R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":" Goal set: Ship it\n\nAttached:\n- a (file) "}]}})",
         {"text Goal set: Ship it", "goal objective \"Ship it\" 0"}},
        // Answered by the CLI itself: its end_turn is no goal check, which runs after the model's answer.
        {R"({"type":"assistant","message":{"model":"<synthetic>","role":"assistant","stop_reason":"end_turn","content":[{"type":"text","text":"Goal set: Ship the release"}]}})",
         {"text Goal set: Ship the release", "goal objective \"Ship the release\" 0"}},
        {R"({"type":"assistant","message":{"id":"m1","stop_reason":"refusal","usage":{"input_tokens":3,"cache_read_input_tokens":4,"cache_creation_input_tokens":5,"output_tokens":6}}})",
         {"refused - Claude's response was stopped by a safety classifier.", "usage m1 3/4/5/6 ctx 12 main"}},
        {R"({"type":"assistant","message":{"usage":{"input_tokens":3}}})", {}},
        {R"({"type":"assistant","parent_tool_use_id":"t9","message":{"id":"m2","model":"<synthetic>","content":[{"type":"tool_use","id":"u1","name":"Read","input":{"file_path":"/p/a.rs"}}],"usage":{"input_tokens":1,"output_tokens":-2}}})",
         {"toolStarted u1 Read \"a.rs\" parent=t9", "usage m2 1/0/0/0 ctx 1 sub"}},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"u1","content":[{"type":"text","text":" a"},{"type":"image"},{"type":"text","text":"b \n"}],"is_error":true},{"type":"tool_result","content":"  \n"}]}})",
         {"toolFinished u1 error ab", "toolFinished  ok -"}},
        {R"({"type":"user","isSynthetic":true,"message":{"content":"Stop hook feedback:\n[check] keep going"}})",
         {"goal checked"}},
        {R"({"type":"user","isSynthetic":true,"parent_tool_use_id":"t","message":{"content":"Stop hook feedback:\n[x]"}})",
         {}},
        {R"({"type":"control_response","response":{"request_id":"q1","subtype":"success"}})", {"controlResponse q1"}},
        {R"({"type":"control_response","response":{"request_id":7}})", {}},
    });
}

TEST(ClaudeStream, ToolUseBlocks) {
    check({
        {R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{}}]}})", {"toolStarted  Tool \"\""}},
        {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"w","name":"Write","input":{"file_path":"/p/src/new.txt","content":"a\nb\nc"}}]}})",
         {"toolStarted w Write \"src/new.txt\" +3-0", "file src/new.txt"}},
        {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"m","name":"MultiEdit","input":{"file_path":5,"edits":[]}}]}})",
         {"toolStarted m MultiEdit \"\" +0-0"}},
        {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"n","name":"NotebookEdit","input":{"notebook_path":"/p/n.ipynb"}}]}})",
         {"toolStarted n NotebookEdit \"\"", "file n.ipynb"}},
        {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"TodoWrite","input":{"todos":[{"content":"A","status":"in_progress"},{"content":"B"},{"status":"completed"}]}}]}})",
         {"toolStarted t TodoWrite \"\"", "plan [A:running, B:pending, :done]"}},
        {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"TodoWrite","input":{}}]}})",
         {"toolStarted t TodoWrite \"\"", "plan []"}},
        {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a","name":"Agent","input":{"subagent_type":"Explore","prompt":"look"}},{"type":"tool_use","id":"b","name":"Agent","input":{"subagent_type":3,"description":"d"}}]}})",
         {"toolStarted a Agent \"\" subagent=Explore/", "toolStarted b Agent \"d\""}},
    });
}

TEST(ClaudeStream, ExitPlanModeIsAnsweredHere) {
    const std::string deny =
        R"(stdin {"response":{"request_id":"q7","response":{"behavior":"deny","message":"The client captured your proposed plan. Stop here and wait for the user's feedback or implementation request in a later turn."},"subtype":"success"},"type":"control_response"})";
    check({
        {R"({"type":"control_request","request_id":"q7","request":{"subtype":"can_use_tool","tool_name":"ExitPlanMode","input":{"plan":" \n "}}})",
         {deny}},
        {R"({"type":"control_request","request_id":"q7","request":{"subtype":"can_use_tool","tool_name":"ExitPlanMode","input":{"plan":"\n1. Do it\n"}}})",
         {"planProposed 1. Do it", deny}},
    });
}

TEST(ClaudeStream, SubagentLine) {
    auto line = json::parse(
        R"({"type":"assistant","parent_tool_use_id":"t1","message":{"content":[{"type":"text","text":"  "},{"type":"thinking","thinking":"Plan"},{"type":"tool_use","id":"u","name":"Bash","input":{"command":"ls"}},{"type":"text","text":"Answer"}]}})");
    ASSERT_TRUE(line);
    std::vector<parsed::ParsedEvent> events;
    for (auto& e : subagent_line(*line, "/p", "child")) events.emplace_back(std::move(e));
    EXPECT_THAT(morvellan_test::describe(events),
                ElementsAre("thinking Plan (closed)", "toolStarted u Bash \"ls\"", "text Answer"));
    auto result = json::parse(
        R"({"type":"user","parent_tool_use_id":"t1","message":{"content":[{"type":"tool_result","tool_use_id":"u","content":"x"}]}})");
    ASSERT_TRUE(result);
    ASSERT_EQ(subagent_line(*result, "/p", "child").size(), 1u);
    EXPECT_THAT(subagent_line(json::Value::object(), "/p", "child"), IsEmpty());
}

}  // namespace
}  // namespace morvellan_server::provider::claude::parse
