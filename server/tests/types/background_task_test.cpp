#include "types/background_task.h"

#include <gtest/gtest.h>

#include "support/record_cases.h"

namespace morvellan_server::types {
namespace {

using morvellan_test::Case;
using morvellan_test::from_text;
using morvellan_test::golden;

TEST(SubAgent, FromText) {
    const Case cases[] = {
        {R"({"kind":"explore","description":"find it"})",
         R"(ok {"kind":"explore","description":"find it","model":null,"prompt":null})"},
        {R"({"prompt":"p","model":"m","description":"","kind":"explore"})",
         R"(ok {"kind":"explore","description":"","model":"m","prompt":"p"})"},
        {R"({"kind":"explore","model":null,"prompt":null,"description":"d"})",
         R"(ok {"kind":"explore","description":"d","model":null,"prompt":null})"},
        {R"({"kind":"explore"})", "err missing field `description` at line 1 column 18"},
        {R"({"kind":"explore","description":null})", "err invalid type: null, expected a string at line 1 column 36"},
        {R"(["explore","d",null])", R"(ok {"kind":"explore","description":"d","model":null,"prompt":null})"},
        {R"(["explore","d","m","p"])", R"(ok {"kind":"explore","description":"d","model":"m","prompt":"p"})"},
        {R"(["explore","d"])", "err invalid length 2, expected struct SubAgent with 4 elements at line 1 column 15"},
        {R"(["explore","d","m","p",null])", "err trailing characters at line 1 column 24"},
        {R"({"kind":"explore","description":"d","model":5})",
         "err invalid type: integer `5`, expected a string at line 1 column 45"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<SubAgent>(c.input), c.outcome) << c.input;
}

const char* const kEmptyTask =
    R"(ok {"toolId":"","taskId":null,"runId":null,"kind":"","description":"","status":"stopped",)"
    R"("startedAt":0,"summary":null,"output":null})";

TEST(BackgroundTask, FromText) {
    const Case cases[] = {
        {"{}", kEmptyTask},
        {"[]", kEmptyTask},
        {R"(["tool-1","task-9",null,"local_bash","build","running",1700000000000])",
         R"(ok {"toolId":"tool-1","taskId":"task-9","runId":null,"kind":"local_bash","description":"build",)"
         R"("status":"running","startedAt":1700000000000,"summary":null,"output":null})"},
        {R"({"status":{"done":null},"summary":null,"output":"/tmp/out.txt"})",
         R"(ok {"toolId":"","taskId":null,"runId":null,"kind":"","description":"",)"
         R"("status":"done","startedAt":0,"summary":null,"output":"/tmp/out.txt"})"},
        {R"({"startedAt":18446744073709551615})",
         R"(ok {"toolId":"","taskId":null,"runId":null,"kind":"","description":"","status":"stopped",)"
         R"("startedAt":18446744073709551615,"summary":null,"output":null})"},
        {R"({"startedAt":-1})", "err invalid value: integer `-1`, expected u64 at line 1 column 15"},
        {R"({"startedAt":1.5})", "err invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
        {R"({"startedAt":null})", "err invalid type: null, expected u64 at line 1 column 17"},
        {R"({"toolId":null})", "err invalid type: null, expected a string at line 1 column 14"},
        {R"({"status":"Done"})",
         "err unknown variant `Done`, expected one of `running`, `waiting`, `done`, `failed`, `stopped` at "
         "line 1 column 16"},
        {R"({"status":{"done":1}})", "err invalid type: integer `1`, expected unit at line 1 column 19"},
        {R"({"kind":"a","kind":"b"})", "err duplicate field `kind` at line 1 column 18"},
        {R"(["t",null,null,"k","d","done",0,null,null,1])", "err trailing characters at line 1 column 43"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<BackgroundTask>(c.input), c.outcome) << c.input;
}

TEST(BackgroundTask, Golden) {
    EXPECT_TRUE(golden(SubAgent{"explore", "find the parser", std::nullopt, std::nullopt},
                       R"({"kind":"explore","description":"find the parser","model":null,"prompt":null})"));
    EXPECT_TRUE(golden(SubAgent{"plan", "", "opus", "Plan the change."},
                       R"({"kind":"plan","description":"","model":"opus","prompt":"Plan the change."})"));
    const BackgroundTask task{"toolu_1",     "b7",       "r2",
                              "local_bash",  "npm test", BackgroundTaskStatus::Failed,
                              1700000000123, "2 failed", "/tmp/tasks/b7.output"};
    EXPECT_TRUE(golden(task, R"({"toolId":"toolu_1","taskId":"b7","runId":"r2","kind":"local_bash",)"
                             R"("description":"npm test","status":"failed","startedAt":1700000000123,)"
                             R"("summary":"2 failed","output":"/tmp/tasks/b7.output"})"));
    EXPECT_TRUE(golden(BackgroundTask{},
                       R"({"toolId":"","taskId":null,"runId":null,"kind":"","description":"","status":"stopped",)"
                       R"("startedAt":0,"summary":null,"output":null})"));
}

TEST(BackgroundTask, UpdatesByToolId) {
    std::vector<BackgroundTask> list;
    BackgroundTask a;
    a.toolId = "t1";
    a.status = BackgroundTaskStatus::Running;
    apply_background_task(list, a);
    a.status = BackgroundTaskStatus::Waiting;
    apply_background_task(list, a);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].status, BackgroundTaskStatus::Waiting);

    BackgroundTask b;
    b.toolId = "t2";
    apply_background_task(list, b);
    // A later report for the first call replaces it in place, ahead of the second.
    a.status = BackgroundTaskStatus::Done;
    a.summary = "ok";
    apply_background_task(list, a);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], a);
    EXPECT_EQ(list[1], b);
    // Ids are compared exactly.
    BackgroundTask c;
    c.toolId = "T1";
    apply_background_task(list, c);
    EXPECT_EQ(list.size(), 3u);
}

}  // namespace
}  // namespace morvellan_server::types
