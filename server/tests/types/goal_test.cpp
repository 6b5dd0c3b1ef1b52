#include "types/goal.h"

#include <gtest/gtest.h>

#include "support/record_cases.h"

namespace morvellan_server::types {
namespace {

using morvellan_test::Case;
using morvellan_test::from_text;
using morvellan_test::from_value;
using morvellan_test::golden;

TEST(Goal, FromText) {
    const Case cases[] = {
        {R"({"objective":"Ship it","status":"active","startedAt":5})",
         R"(ok {"objective":"Ship it","status":"active","startedAt":5,"checks":null,"tokensUsed":null,)"
         R"("tokenBudget":null,"timeUsedSeconds":null})"},
        {R"({"objective":"o","status":{"paused":null},"startedAt":5,"checks":4294967295})",
         R"(ok {"objective":"o","status":"paused","startedAt":5,"checks":4294967295,)"
         R"("tokensUsed":null,"tokenBudget":null,"timeUsedSeconds":null})"},
        {R"(["o","usageLimited",5,null,null,null,null])",
         R"(ok {"objective":"o","status":"usageLimited","startedAt":5,"checks":null,)"
         R"("tokensUsed":null,"tokenBudget":null,"timeUsedSeconds":null})"},
        {R"(["o","usageLimited",5,null,null,null])",
         "err invalid length 6, expected struct Goal with 7 elements at line 1 column 37"},
        {R"(["o","usageLimited",5,null,null,null,null,null])", "err trailing characters at line 1 column 43"},
        {R"({"objective":"o","status":"active"})", "err missing field `startedAt` at line 1 column 35"},
        {R"({"tokensUsed":1})", "err missing field `objective` at line 1 column 16"},
        {R"({"objective":"o","status":"Active","startedAt":5})",
         "err unknown variant `Active`, expected one of `active`, `paused`, `blocked`, `usageLimited`, "
         "`budgetLimited`, `complete` at line 1 column 34"},
        {R"({"objective":"o","status":"active","startedAt":5,"checks":-1})",
         "err invalid value: integer `-1`, expected u32 at line 1 column 60"},
        {R"({"objective":"o","status":"active","startedAt":5,"checks":4294967296})",
         "err invalid value: integer `4294967296`, expected u32 at line 1 column 68"},
        {R"({"objective":"o","status":"active","startedAt":5,"tokenBudget":1.5})",
         "err invalid type: floating point `1.5`, expected u64 at line 1 column 66"},
        {R"({"objective":null,"status":"active","startedAt":5})",
         "err invalid type: null, expected a string at line 1 column 17"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<Goal>(c.input), c.outcome) << c.input;
}

TEST(Goal, Golden) {
    const Goal goal{"Make the tests pass", GoalStatus::BudgetLimited, 1700000000000, 3, 120000, 100000, 95};
    EXPECT_TRUE(golden(goal, R"({"objective":"Make the tests pass","status":"budgetLimited",)"
                             R"("startedAt":1700000000000,"checks":3,"tokensUsed":120000,)"
                             R"("tokenBudget":100000,"timeUsedSeconds":95})"));
    // A goal event's member for a cleared goal.
    EXPECT_EQ(json::to_text(std::optional<Goal>{}), "null");
    // The status as a parsed value and back (the support report, the Codex layer).
    EXPECT_EQ(json::write_text(json::to_value(GoalStatus::UsageLimited)), R"("usageLimited")");
    EXPECT_EQ(from_value<GoalStatus>(R"({"complete":null})"), R"(ok "complete")");
    EXPECT_EQ(from_value<GoalStatus>(R"("done")"),
              "err unknown variant `done`, expected one of `active`, `paused`, `blocked`, `usageLimited`, "
              "`budgetLimited`, `complete`");
}

}  // namespace
}  // namespace morvellan_server::types
