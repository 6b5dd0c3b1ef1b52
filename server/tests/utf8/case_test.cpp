#include "utf8/case.h"

#include <gtest/gtest.h>

#include <string>

namespace morvellan_server::utf8 {
namespace {

TEST(FullCase, MapsWhatTheSimpleMappingCannot) {
    const struct {
        std::string text;
        std::string lower;
        std::string upper;
    } rows[] = {
        {"Tools", "tools", "TOOLS"},
        {"straße", "straße", "STRASSE"},
        {"ß", "ß", "SS"},
        {"İstanbul", "i\u0307stanbul", "İSTANBUL"},
        {"ΟΔΟΣ ΟΔΟΣ", "οδος οδος", "ΟΔΟΣ ΟΔΟΣ"},
        {"ﬁle", "ﬁle", "FILE"},
        {"", "", ""},
        {std::string("a\0B", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
        {"bad \xff\xfe Byte", "bad \uFFFD\uFFFD byte", "BAD \uFFFD\uFFFD BYTE"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(full_lower(row.text), row.lower) << row.text;
        EXPECT_EQ(full_upper(row.text), row.upper) << row.text;
    }
    // The simple mapping stays as it was: İ gives i alone.
    EXPECT_EQ(lower("İ"), "i");
}

}  // namespace
}  // namespace morvellan_server::utf8
