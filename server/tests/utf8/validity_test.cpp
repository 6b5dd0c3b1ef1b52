#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utf8/utf8.h"

namespace morvellan_server::utf8 {
namespace {

// Each sequence at every offset of a text longer than two blocks of plain ASCII, and followed by
// more: where the first invalid byte is, and what the lossy repair makes of it.
TEST(Utf8Validity, FirstInvalidAtEveryOffset) {
    struct Case {
        std::string bytes;
        std::size_t bad;  // offset of the first invalid byte in `bytes`, or npos
        std::string repaired;
    };
    const std::size_t none = std::string_view::npos;
    const Case cases[] = {
        {"\xC3\xA9", none, "\xC3\xA9"},
        {"\xE4\xB8\xAD\xE6\x96\x87", none, "\xE4\xB8\xAD\xE6\x96\x87"},
        {"\xEF\xBF\xBD", none, "\xEF\xBF\xBD"},
        {"\xE0\xA0\x80", none, "\xE0\xA0\x80"},
        {"\xED\x9F\xBF", none, "\xED\x9F\xBF"},
        {"\xF0\x9F\x98\x80", none, "\xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", none, "\xF4\x8F\xBF\xBF"},
        {"\x7F", none, "\x7F"},
        // Overlong forms, surrogates, past U+10FFFF, stray and truncated bytes.
        {"\xC0\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC1\xBF", 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE0\x9F\xBF", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF5\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\x80", 0, "\xEF\xBF\xBD"},
        {"\xFF", 0, "\xEF\xBF\xBD"},
        {"\xE4\xB8", 0, "\xEF\xBF\xBD"},
        {"\xE4\xB8x", 0, "\xEF\xBF\xBDx"},
        {"\xE4x\xAD", 0, "\xEF\xBF\xBDx\xEF\xBF\xBD"},
        {"\xC3", 0, "\xEF\xBF\xBD"},
        {"\xC3\xA9\xC3", 2, "\xC3\xA9\xEF\xBF\xBD"},
        {"\xE6\x96\x87\xE6\x96", 3, "\xE6\x96\x87\xEF\xBF\xBD"},
    };
    const std::string pad(40, 'a');
    for (const Case& c : cases) {
        for (std::size_t k = 0; k <= pad.size(); ++k) {
            for (const std::string& after : {std::string(), std::string("tail")}) {
                const std::string text = pad.substr(0, k) + c.bytes + after;
                SCOPED_TRACE("at " + std::to_string(k) + (after.empty() ? " at the end" : " before more"));
                // A truncated sequence at the very end of the text is just as invalid.
                EXPECT_EQ(first_invalid(text), c.bad == none ? none : k + c.bad);
                EXPECT_EQ(is_valid(text), c.bad == none);
                EXPECT_EQ(lossy(text), pad.substr(0, k) + c.repaired + after);
            }
        }
    }
}

// Cut anywhere, a text whose first part keeps its unfinished tail for the second decodes in two
// parts as it does whole.
TEST(Utf8Validity, UnfinishedTailsLetPiecesDecodeAsTheWhole) {
    const std::vector<std::string> texts = {
        "a\xE2\x82\xAC"
        "b",
        "\xF0\x9F\x98\x80\xF0\x9F\x98",
        "\xE2\x82\n\xC3",
        "\xF0\xE2\x82\xAC\xC3\xA9\xED\xA0\x80",
        "\xFF\xFE\xC0\xAF\xE0\x80",
        "\xF4\x90\x80\x80\xF4\x8F\xBF\xBF",
        "\xC3\xA9\xA9\xE2\x82\xAC\x80"};
    for (const std::string& text : texts) {
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            const std::string_view head = std::string_view(text).substr(0, cut);
            const std::size_t tail = unfinished_tail(head);
            ASSERT_LE(tail, 3u);
            EXPECT_EQ(lossy(head.substr(0, cut - tail)) + lossy(std::string_view(text).substr(cut - tail)), lossy(text))
                << "cut at " << cut << " of " << ::testing::PrintToString(text);
        }
    }
    EXPECT_EQ(unfinished_tail("ab\xE2\x82"), 2u);
    EXPECT_EQ(unfinished_tail("ab\xE2\x82\xAC"), 0u);
    EXPECT_EQ(unfinished_tail("ab\xE2\x41"), 0u);
}

// The bytes an end cuts short, read as UTF-8 has leads and as a decoder that waits for as many
// bytes as any lead announces.
TEST(Utf8Validity, UnfinishedTailOfEachKindOfEnd) {
    struct Case {
        std::string text;
        std::size_t valid;
        std::size_t by_length;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"ab", 0, 0},
        {"a\xC3", 1, 1},     // a cut 2-byte character
        {"\xC3\xA9", 0, 0},  // a whole one
        {"\xE2", 1, 1},      // a cut 3-byte character
        {"a\xE2\x82", 2, 2},
        {"\xE2\x82\xAC", 0, 0},
        {"\xF0", 1, 1},  // a cut 4-byte character
        {"\xF0\x9F", 2, 2},
        {"\xC3\xA9\xF0\x9F\x98", 3, 3},
        {"\xF0\x9F\x98\x80", 0, 0},
        {"\xC0", 0, 1},  // leads that start no valid sequence
        {"\xC1\xBF", 0, 0},
        {"\xF5\x80", 0, 2},
        {"\xF7\x80\x80", 0, 3},
        {"\xF8\x80", 0, 0},
        {"\xFF", 0, 0},
        {"\xE0\x80", 0, 2},  // a second byte out of the lead's range
        {"\xED\xA0", 0, 2},
        {"\xF4\x90", 0, 2},
        {"\x80\x80\x80", 0, 0},  // continuation bytes alone
        {"\xF0\x9F\x98\x80\x80", 0, 0},
        {"\xE2\x41", 0, 0},
        {"\xE2\x82\n", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(unfinished_tail(c.text), c.valid);
        EXPECT_EQ(unfinished_tail(c.text, Leads::ByLength), c.by_length);
    }
}

// Each valid sequence decoded, each stray byte a character of its own.
TEST(Utf8Validity, CharsWalkSequencesAndStrayBytes) {
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, char32_t>> chars;  // each one's bytes and code point
    };
    const char32_t stray = U'\uFFFD';
    const Case cases[] = {
        {"", {}},
        {"a\xC3\xA9", {{"a", U'a'}, {"\xC3\xA9", U'\u00E9'}}},
        {"\xE2\x82\xAC\xF0\x9F\x98\x80", {{"\xE2\x82\xAC", U'\u20AC'}, {"\xF0\x9F\x98\x80", U'\U0001F600'}}},
        {"\xFFx", {{"\xFF", stray}, {"x", U'x'}}},
        {"\xEF\xBF\xBD", {{"\xEF\xBF\xBD", U'\uFFFD'}}},
        // A character cut short is a stray byte for each of its bytes.
        {"\xC3", {{"\xC3", stray}}},
        {"\xE2\x82", {{"\xE2", stray}, {"\x82", stray}}},
        {"\xF0\x9F\x98", {{"\xF0", stray}, {"\x9F", stray}, {"\x98", stray}}},
        {"\xC0\x80", {{"\xC0", stray}, {"\x80", stray}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        std::vector<std::pair<std::string, char32_t>> got;
        std::vector<bool> valid;
        for (const Char ch : chars(c.text)) {
            got.emplace_back(std::string(ch.bytes), ch.code_point);
            valid.push_back(ch.valid);
        }
        EXPECT_EQ(got, c.chars);
        for (std::size_t i = 0; i < got.size() && i < c.chars.size(); ++i)
            EXPECT_EQ(valid[i], sequence_length(c.chars[i].first, 0) != 0) << "character " << i;
    }
}

// A long text of mixed widths, valid throughout, with one bad byte put at each place in turn.
TEST(Utf8Validity, OneBadByteAnywhereInALongText) {
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += i % 3 == 0 ? "ab\xE4\xB8\xAD" : i % 3 == 1 ? "\xC3\xA9xyz" : "\xF0\x9F\x98\x80.";
    ASSERT_TRUE(is_valid(text));
    for (std::size_t at = 0; at < text.size(); at += 7) {
        // Only at a character's start does the bad byte come first; inside one, that character is.
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
        std::string broken = text;
        broken[at] = '\xFF';
        EXPECT_EQ(first_invalid(broken), at);
    }
}

}  // namespace
}  // namespace morvellan_server::utf8
