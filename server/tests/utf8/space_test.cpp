#include "utf8/space.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace morvellan_server::utf8 {
namespace {

TEST(Utf8Space, Trim) {
    EXPECT_EQ(trim_space("\u2003\t a b \u3000\n"), "a b");
    EXPECT_EQ(trim_space_start("\u00a0x "), "x ");
    EXPECT_EQ(trim_space_end(" x\u2028"), " x");
    // A stray continuation byte before a space is not taken for part of it.
    EXPECT_EQ(trim_space_end("x\x80 "), "x\x80");
    EXPECT_EQ(trim_space("\xe3\x80"), "\xe3\x80");
    EXPECT_EQ(trim_space(" \u200b "), "\u200b");  // zero width space is no white space
}

// Only the six ASCII spaces, of every byte: not the NUL, DEL, the C1 next line's bytes or 0xA0.
TEST(Utf8Space, AsciiSpaceIsTheSixBytes) {
    std::string spaces;
    for (int b = 0; b < 256; ++b) {
        if (is_ascii_space(static_cast<char>(b))) spaces.push_back(static_cast<char>(b));
    }
    EXPECT_EQ(spaces, "\t\n\v\f\r ");
}

TEST(Utf8Space, SplitAtSpace) {
    using Words = std::vector<std::string_view>;
    EXPECT_EQ(split_at_space(" a\u00a0\u00a0b\u3000c\n"), (Words{"a", "b", "c"}));
    EXPECT_EQ(split_at_space(" \t\u2028 "), Words{});
    // Stray bytes stay inside their word; a zero width space does not split.
    EXPECT_EQ(split_at_space("x\xe3\x80 y\u200bz"), (Words{"x\xe3\x80", "y\u200bz"}));
}

TEST(Utf8Space, CutAtCharBoundary) {
    const std::string euro = "\u20ac\u20ac";  // 6 bytes
    EXPECT_EQ(cut_at_char_boundary(euro, 6), euro);
    EXPECT_EQ(cut_at_char_boundary(euro, 5), "\u20ac");
    EXPECT_EQ(cut_at_char_boundary(euro, 4), "\u20ac");
    EXPECT_EQ(cut_at_char_boundary(euro, 2), "");
    EXPECT_EQ(cut_at_char_boundary("\U0001F600", 3), "");
    // Runs of stray continuation bytes are cut where asked.
    EXPECT_EQ(cut_at_char_boundary("\x80\x80\x80\x80\x80\x80", 5), "\x80\x80\x80\x80\x80");
}

TEST(Utf8Space, TailAtCharBoundary) {
    const struct {
        const char* name;
        std::string text;
        std::size_t max_bytes;
        std::string tail;
    } cases[] = {
        {"short enough", "ab", 2, "ab"},
        {"nothing kept", "ab", 0, ""},
        {"ascii", "abcd", 2, "cd"},
        {"at a boundary", "\u20ac\u20ac", 3, "\u20ac"},
        {"one byte into a character", "\u20ac\u20ac", 5, "\u20ac"},
        {"two bytes into a character", "\u20ac\u20ac", 4, "\u20ac"},
        {"three bytes into a four-byte character", "a\U0001F600b", 2, "b"},
        {"into a character that ends the text", "a\u20ac", 2, ""},
        {"a text that starts in a character",
         "\x82\xac"
         "ab",
         4,
         "\x82\xac"
         "ab"},
        // More continuation bytes in a row than a character holds are stray: cut where asked.
        {"a stray run", std::string(8, '\x80'), 5, std::string(5, '\x80')},
        {"three continuation bytes are taken for a character's", std::string(4, '\x80') + "a", 4, "a"},
        {"a lone lead byte", "ab\xe2", 1, "\xe2"},
        {"far larger than kept", std::string(1 << 20, 'x') + "\u20ac", 2, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tail_at_char_boundary(c.text, c.max_bytes), c.tail) << c.name;
}

}  // namespace
}  // namespace morvellan_server::utf8
