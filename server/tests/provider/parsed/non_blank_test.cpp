#include "provider/parsed/non_blank.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morvellan_server::provider::parsed {
namespace {

TEST(NonBlankList, TheTextUnchangedUnlessBlank) {
    using List = std::vector<std::string>;
    EXPECT_EQ(non_blank_list(std::nullopt), List{});
    for (const char* blank : {"", "   ", "\t\r\n", "\u00a0", "\u3000 \u2028", "\u0085"}) {
        EXPECT_EQ(non_blank_list(std::string(blank)), List{}) << blank;
    }
    for (const char* text : {"  rm -rf build  ", "\u00a0x\u3000", "\xff"}) {
        EXPECT_EQ(non_blank_list(std::string(text)), List{text}) << text;
    }
    EXPECT_EQ(non_blank_list(std::string("\0", 1)), List{std::string("\0", 1)});
}

}  // namespace
}  // namespace morvellan_server::provider::parsed
