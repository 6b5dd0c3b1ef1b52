#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "support/guard_page.h"

namespace morvellan_server::json {
namespace {

struct Read {
    bool ok;
    std::string text;  // the decoded string, or the error
};

Read read(std::string_view text) {
    Reader r(text);
    std::string out;
    if (!r.read_string(out)) return {false, r.error()};
    return {true, out};
}

// A string's plain run is taken in wide steps: whatever ends it (a quote, an escape, a control
// character, a multi-byte character) is found at every place, inside a step, across two and in the
// tail after them, and so are the bytes that do not end it.
TEST(JsonReaderStrings, WhatEndsAPlainRunIsFoundAtEveryPlace) {
    struct Case {
        std::string_view raw;      // as it stands inside the quotes
        std::string_view decoded;  // empty when the string is refused
    };
    const Case cases[] = {
        {R"(\")", "\""},
        {R"(\\)", "\\"},
        {R"(\u00e9)", "\xc3\xa9"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\x7f", "\x7f"},
        {" ", " "},
        {"~", "~"},
        {"\x01", ""},
        {"\x1f", ""},
        {"\xff", ""},
        {"\xc3", ""},
    };
    for (const Case& c : cases) {
        for (std::size_t before = 0; before < 40; ++before) {
            for (const std::size_t after : {std::size_t{0}, std::size_t{3}, std::size_t{17}}) {
                const std::string head(before, 'a'), tail(after, 'b');
                const std::string text = "\"" + head + std::string(c.raw) + tail + "\"";
                const Read got = read(text);
                if (c.decoded.empty()) {
                    EXPECT_FALSE(got.ok) << text;
                } else {
                    ASSERT_TRUE(got.ok) << text << ": " << got.text;
                    EXPECT_EQ(got.text, head + std::string(c.decoded) + tail) << text;
                }
            }
        }
    }
}

// A string cut short by the end of the text is refused at every length, and nothing past the
// text's end is read.
TEST(JsonReaderStrings, AStringCutShortIsRefusedAtEveryLength) {
    morvellan_test::GuardPage guard;
    ASSERT_TRUE(guard.ready());
    const std::string whole = "\"" + std::string(70, 'x') + "\"";
    for (std::size_t size = 1; size < whole.size(); ++size) {
        const Read got = read(guard.place(std::string_view(whole).substr(0, size)));
        EXPECT_FALSE(got.ok) << size;
        EXPECT_TRUE(got.text.starts_with("EOF while parsing a string")) << size << ": " << got.text;
    }
    EXPECT_TRUE(read(guard.place(whole)).ok);
}

}  // namespace
}  // namespace morvellan_server::json
