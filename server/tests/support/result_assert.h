// Assertions on Result and Status that print the error text when they fail.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "result.h"

namespace morvellan_test {

template <class R>
::testing::AssertionResult is_ok(const R& r) {
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed: " << r.error();
}

}  // namespace morvellan_test

#define MV_ASSERT_OK(expr) ASSERT_TRUE(::morvellan_test::is_ok(expr))
#define MV_EXPECT_OK(expr) EXPECT_TRUE(::morvellan_test::is_ok(expr))

#define MV_CONCAT_INNER_(a, b) a##b
#define MV_CONCAT_(a, b) MV_CONCAT_INNER_(a, b)
// MV_ASSERT_OK_AND_ASSIGN(auto chat, store.find(...)): asserts success, then declares `lhs` from the value.
#define MV_ASSERT_OK_AND_ASSIGN(lhs, expr) MV_ASSERT_OK_AND_ASSIGN_IMPL_(MV_CONCAT_(mv_result_, __LINE__), lhs, expr)
#define MV_ASSERT_OK_AND_ASSIGN_IMPL_(tmp, lhs, expr) \
    auto tmp = (expr);                                \
    MV_ASSERT_OK(tmp);                                \
    lhs = std::move(tmp).value()
