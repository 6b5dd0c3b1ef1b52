#include "types/turn_checks.h"

#include <gtest/gtest.h>

#include "support/record_cases.h"

namespace morvellan_server::types {
namespace {

using morvellan_test::Case;
using morvellan_test::from_text;
using morvellan_test::golden;

TEST(TurnChecks, FromText) {
    const Case cases[] = {
        {R"({"status":"running","at":1700000000000})",
         R"(ok {"status":"running","durationMs":0,"failures":[],"enabled":false,"at":1700000000000})"},
        {R"({"at":5,"status":{"failed":null},"command":null,"tests":0,"output":"","failures":[{"name":"t"}]})",
         R"(ok {"status":"failed","durationMs":0,"tests":0,"failures":[{"name":"t",)"
         R"("detail":""}],"output":"","enabled":false,"at":5})"},
        {R"(["passed",null,10,null,[],null,null,true,5])",
         R"(ok {"status":"passed","durationMs":10,"failures":[],"enabled":true,"at":5})"},
        {R"(["passed","make",10,3,[["a","b"]],"ok","n",true,5])",
         R"(ok {"status":"passed","command":"make","durationMs":10,"tests":3,"failures":[{"name":"a",)"
         R"("detail":"b"}],"output":"ok","note":"n","enabled":true,"at":5})"},
        {R"(["passed",null,10,null,[],null,null,true])",
         "err invalid length 8, expected struct TurnChecks with 9 elements at line 1 column 41"},
        {R"({"at":5})", "err missing field `status` at line 1 column 8"},
        {R"({"status":"passed"})", "err missing field `at` at line 1 column 19"},
        {R"({"status":"Failed","at":5})",
         "err unknown variant `Failed`, expected one of `running`, `passed`, `failed`, `timedOut`, `notRun` "
         "at line 1 column 18"},
        {R"({"status":{"failed":0},"at":5})", "err invalid type: integer `0`, expected unit at line 1 column 21"},
        {R"({"status":"passed","at":5,"durationMs":null})", "err invalid type: null, expected u64 at line 1 column 43"},
        {R"({"status":"passed","at":5,"failures":null})",
         "err invalid type: null, expected a sequence at line 1 column 41"},
        {R"({"status":"passed","at":5,"enabled":null})",
         "err invalid type: null, expected a boolean at line 1 column 40"},
        {R"({"status":"passed","at":-5})", "err invalid value: integer `-5`, expected u64 at line 1 column 26"},
        {R"({"status":"passed","at":5,"tests":4294967296})",
         "err invalid value: integer `4294967296`, expected u32 at line 1 column 44"},
        {R"({"status":"passed","at":5,"tests":4294967295})",
         R"(ok {"status":"passed","durationMs":0,"tests":4294967295,"failures":[],"enabled":false,"at":5})"},
        {R"({"status":"failed","at":5,"failures":[{"detail":"x"}]})", "err missing field `name` at line 1 column 52"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<TurnChecks>(c.input), c.outcome) << c.input;
}

TEST(TurnChecks, Golden) {
    TurnChecks checks;
    checks.status = CheckStatus::Failed;
    checks.command = "cargo test";
    checks.durationMs = 8123;
    checks.tests = 42;
    checks.failures = {{"parser::reads_arrays", "assertion failed"}, {"lint", ""}};
    checks.output = "test result: FAILED\n";
    checks.note = std::nullopt;
    checks.enabled = true;
    checks.at = 1700000000000;
    EXPECT_TRUE(golden(checks, R"({"status":"failed","command":"cargo test","durationMs":8123,"tests":42,)"
                               R"("failures":[{"name":"parser::reads_arrays","detail":"assertion failed"},)"
                               R"({"name":"lint","detail":""}],"output":"test result: FAILED\n",)"
                               R"("enabled":true,"at":1700000000000})"));
    TurnChecks none;
    none.status = CheckStatus::NotRun;
    none.tests = 0;
    none.note = "No check command was found.";
    EXPECT_TRUE(golden(none, R"({"status":"notRun","durationMs":0,"tests":0,"failures":[],)"
                             R"("note":"No check command was found.","enabled":false,"at":0})"));

    TurnChecks differs = checks;
    differs.failures[1].detail = "x";
    EXPECT_NE(differs, checks);
    EXPECT_EQ(display_name(CheckStatus::TimedOut), "TimedOut");
    EXPECT_EQ(display_name(CheckStatus::NotRun), "NotRun");
}

}  // namespace
}  // namespace morvellan_server::types
