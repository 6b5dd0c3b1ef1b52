// Whether two terminal screen models show the same screen: cells, cursor, modes and which screen.
#pragma once

#include <gtest/gtest.h>

#include "terminal/session/screen.h"

namespace morvellan_test {

inline void expect_same_screen(const morvellan_server::terminal::session::ScreenModel& a,
                               const morvellan_server::terminal::session::ScreenModel& b) {
    ASSERT_EQ(a.rows(), b.rows());
    ASSERT_EQ(a.cols(), b.cols());
    for (int r = 0; r < a.rows(); ++r) {
        for (int c = 0; c < a.cols(); ++c) {
            ASSERT_TRUE(a.cell(r, c) == b.cell(r, c))
                << r << "," << c << ": '" << a.row_text(r) << "' vs '" << b.row_text(r) << "'";
        }
    }
    EXPECT_EQ(a.cursor(), b.cursor());
    EXPECT_EQ(a.modes(), b.modes());
    EXPECT_EQ(a.alternate_screen(), b.alternate_screen());
}

}  // namespace morvellan_test
