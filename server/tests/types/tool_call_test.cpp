#include "types/tool_call.h"

#include <gtest/gtest.h>

#include "support/record_cases.h"

namespace morvellan_server::types {
namespace {

using morvellan_test::Case;
using morvellan_test::from_text;
using morvellan_test::golden;

const char* const kBare = R"(ok {"id":"t1","name":"Bash","summary":"ls","status":"running",)"
                          R"("subagent":null,"parent":null,"startedAt":null,"endedAt":null})";

TEST(ToolCall, FromText) {
    const Case cases[] = {
        {R"({"id":"t1","name":"Bash","summary":"ls","status":"running"})", kBare},
        {R"({"status":"running","output":null,"childThreadId":null,"lines":null,"summary":"ls","name":"Bash","id":"t1"})",
         kBare},
        {R"(["t1","Bash","ls","running"])", kBare},
        {R"(["t1","Bash","ls",{"running":null},null,null,null,null,null,null,null])", kBare},
        {R"({"id":"t1","name":"Read","summary":"","status":"done","startedAt":0})",
         R"(ok {"id":"t1","name":"Read","summary":"","status":"done","subagent":null,)"
         R"("parent":null,"startedAt":0,"endedAt":null})"},
        {R"(["t1","Bash","ls"])",
         "err invalid length 3, expected struct ToolCall with 11 elements at line 1 column 18"},
        {R"(["t1","Bash","ls","done",null,null,null,null,null,null,null,null])",
         "err trailing characters at line 1 column 61"},
        {R"({"id":"t1","name":"Bash","status":"running"})", "err missing field `summary` at line 1 column 44"},
        {R"({"id":"t1","id":"t1","name":"Bash","summary":"ls","status":"running"})",
         "err duplicate field `id` at line 1 column 15"},
        {R"({"id":"t1","name":"Bash","summary":"ls","status":"Done"})",
         "err unknown variant `Done`, expected one of `pending`, `running`, `done`, `error` at line 1 column "
         "55"},
        {R"({"id":"t1","name":"Bash","summary":"ls","status":"in_progress"})",
         "err unknown variant `in_progress`, expected one of `pending`, `running`, `done`, `error` at line 1 "
         "column 62"},
        {R"({"id":"t1","name":"Bash","summary":"ls","status":"done","startedAt":-1})",
         "err invalid value: integer `-1`, expected u64 at line 1 column 70"},
        {R"({"id":"t1","name":"Bash","summary":"ls","status":"done","startedAt":1.5})",
         "err invalid type: floating point `1.5`, expected u64 at line 1 column 71"},
        {R"({"id":"t1","name":"Bash","summary":"ls","status":"done","endedAt":1.0})",
         "err invalid type: floating point `1.0`, expected u64 at line 1 column 69"},
        {R"({"id":"t1","name":"Bash","summary":"ls","status":"done","endedAt":1e3})",
         "err invalid type: floating point `1000.0`, expected u64 at line 1 column 69"},
        {R"({"id":"t1","name":"Edit","summary":"a.rs","status":"done","lines":{"added":1}})",
         "err missing field `removed` at line 1 column 77"},
        {R"({"id":"t1","name":"Edit","summary":"a.rs","status":"done","lines":{"added":4294967296,"removed":0}})",
         "err invalid value: integer `4294967296`, expected u32 at line 1 column 85"},
        {R"({"id":"t1","name":"Edit","summary":"a.rs","status":"done","lines":[4294967295,0]})",
         R"(ok {"id":"t1","name":"Edit","summary":"a.rs","status":"done","subagent":null,"parent":null,)"
         R"("startedAt":null,"endedAt":null,"lines":{"added":4294967295,"removed":0}})"},
        {R"({"id":"t1","name":"Task","summary":"s","status":"done","subagent":{"kind":"explore"}})",
         "err missing field `description` at line 1 column 84"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<ToolCall>(c.input), c.outcome) << c.input;
}

TEST(PlanStep, FromText) {
    const Case cases[] = {
        {R"({"text":"Read the parser","status":"pending"})", R"(ok {"text":"Read the parser","status":"pending"})"},
        {R"(["Write tests",{"done":null}])", R"(ok {"text":"Write tests","status":"done"})"},
        {R"({"text":"Read the parser"})", "err missing field `status` at line 1 column 26"},
        {R"(["Write tests"])", "err invalid length 1, expected struct PlanStep with 2 elements at line 1 column 15"},
        {R"({"text":"a","status":"error","text":"b"})", "err duplicate field `text` at line 1 column 35"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<PlanStep>(c.input), c.outcome) << c.input;
    // The plan column: one bad step fails the whole list.
    EXPECT_EQ(from_text<std::vector<PlanStep>>(R"([{"text":"a","status":"done"},{"text":"b"}])"),
              "err missing field `status` at line 1 column 42");
    EXPECT_EQ(from_text<std::vector<ToolCall>>(R"([["t1","Bash","ls","done"]] x)"),
              "err trailing characters at line 1 column 29");
}

TEST(ToolCall, Golden) {
    ToolCall call;
    call.id = "toolu_01";
    call.name = "Task";
    call.summary = "Explore the repo";
    call.status = ToolStatus::Done;
    call.subagent = SubAgent{"explore", "look around", "haiku", std::nullopt};
    call.parent = "toolu_00";
    call.startedAt = 1700000000000;
    call.endedAt = 1700000004500;
    call.output = "Found 3 files\n";
    call.childThreadId = "thread-7";
    call.lines = EditLines{12, 3};
    EXPECT_TRUE(golden(call,
                       R"({"id":"toolu_01","name":"Task","summary":"Explore the repo","status":"done",)"
                       R"("subagent":{"kind":"explore","description":"look around","model":"haiku","prompt":null},)"
                       R"("parent":"toolu_00","startedAt":1700000000000,"endedAt":1700000004500,)"
                       R"("output":"Found 3 files\n","childThreadId":"thread-7","lines":{"added":12,"removed":3}})"));
    EXPECT_TRUE(golden(PlanStep{"Run \"make\"", ToolStatus::Running}, R"({"text":"Run \"make\"","status":"running"})"));
    EXPECT_TRUE(golden(std::vector<PlanStep>{}, "[]"));
}

TEST(ToolCall, Lifecycle) {
    std::vector<ToolCall> tools;
    tools.push_back(start_tool_call("a", "Bash", "make", std::nullopt, std::nullopt, 100));
    tools.push_back(start_tool_call("b", "Read", "x.h", std::nullopt, "a", 110));
    tools.push_back(start_tool_call("c", "Grep", "TODO", std::nullopt, std::nullopt, 120));
    EXPECT_EQ(json::to_text(tools[1]), R"({"id":"b","name":"Read","summary":"x.h","status":"running",)"
                                       R"("subagent":null,"parent":"a","startedAt":110,"endedAt":null})");

    EXPECT_TRUE(finish_tool_call(tools, "a", "built", false, 200));
    EXPECT_TRUE(finish_tool_call(tools, "b", std::nullopt, true, 210));
    EXPECT_FALSE(finish_tool_call(tools, "zz", "x", false, 220));
    EXPECT_EQ(tools[0].status, ToolStatus::Done);
    EXPECT_EQ(tools[0].output, "built");
    EXPECT_EQ(tools[0].endedAt, 200u);
    EXPECT_EQ(tools[1].status, ToolStatus::Error);
    EXPECT_EQ(tools[1].output, std::nullopt);
    EXPECT_EQ(tools[2].status, ToolStatus::Running);

    // A second report for the same id replaces the output, even with none.
    EXPECT_TRUE(finish_tool_call(tools, "a", std::nullopt, false, 230));
    EXPECT_EQ(tools[0].output, std::nullopt);
    EXPECT_EQ(tools[0].endedAt, 230u);

    // The end of the reply settles only the calls still running.
    auto cancelled = tools;
    end_running_tool_calls(tools, true, 300);
    EXPECT_EQ(tools[2].status, ToolStatus::Done);
    EXPECT_EQ(tools[2].endedAt, 300u);
    EXPECT_EQ(tools[1].endedAt, 210u);
    EXPECT_EQ(tools[1].status, ToolStatus::Error);
    end_running_tool_calls(cancelled, false, 300);
    EXPECT_EQ(cancelled[2].status, ToolStatus::Error);
    EXPECT_EQ(cancelled[0].status, ToolStatus::Done);
}

TEST(ToolCall, FirstCallWithTheIdFinishes) {
    std::vector<ToolCall> tools{start_tool_call("a", "Bash", "1", std::nullopt, std::nullopt, 1),
                                start_tool_call("a", "Bash", "2", std::nullopt, std::nullopt, 2)};
    finish_tool_call(tools, "a", std::nullopt, false, 5);
    EXPECT_EQ(tools[0].status, ToolStatus::Done);
    EXPECT_EQ(tools[1].status, ToolStatus::Running);
}

}  // namespace
}  // namespace morvellan_server::types
