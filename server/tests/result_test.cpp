// The error-passing macros: values flow through, the first error returns, a mapped error carries context.
#include "result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/result_assert.h"

namespace morvellan_server {
namespace {

Result<int> number(bool ok) { return ok ? Result<int>(7) : fail("no number"); }
Status check(bool ok) { return ok ? Status() : fail("check failed"); }

Result<int> doubled(bool first, bool second) {
    MV_TRY(check(second));
    return 2 * MV_TRY(number(first));
}

Status chained(int& steps) {
    MV_TRY(check(true));
    ++steps;
    MV_TRY_WITH(check(false), [](Error e) { return fail("while chaining: " + e.message); });
    ++steps;
    return {};
}

Result<std::unique_ptr<int>> owned() { return std::make_unique<int>(3); }
Result<int> move_only() { return *MV_TRY(owned()); }

TEST(ResultMacros, ValuesFlowAndTheFirstErrorReturns) {
    MV_ASSERT_OK_AND_ASSIGN(int v, doubled(true, true));
    EXPECT_EQ(v, 14);
    EXPECT_EQ(doubled(false, true).error(), "no number");
    EXPECT_EQ(doubled(true, false).error(), "check failed");
    int steps = 0;
    EXPECT_EQ(chained(steps).error(), "while chaining: check failed");
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(*move_only(), 3);
}

}  // namespace
}  // namespace morvellan_server
