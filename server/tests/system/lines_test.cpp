#include "system/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace morvellan_server::system {
namespace {

std::vector<std::string> split(std::string_view text, CarriageReturn carriage_return) {
    std::vector<std::string> out;
    for (std::string_view line : Lines(text, carriage_return)) out.emplace_back(line);
    return out;
}

TEST(Lines, SplitsAtLineFeedsByEachCarriageReturnRule) {
    using enum CarriageReturn;
    const struct {
        std::string_view text;
        CarriageReturn carriage_return;
        std::vector<std::string> lines;
    } cases[] = {
        {"", Kept, {}},
        {"", Dropped, {}},
        {"\n", Kept, {""}},
        {"a", Kept, {"a"}},
        {"a\n", Kept, {"a"}},
        {"a\nb", Kept, {"a", "b"}},
        {"a\n\n", Kept, {"a", ""}},
        {"\n\n\n", Kept, {"", "", ""}},
        {"a\n\nb\n", Kept, {"a", "", "b"}},
        {"a\r\nb\r", Kept, {"a\r", "b\r"}},
        {"a\r\nb\r", BeforeFeed, {"a", "b\r"}},
        {"a\r\nb\r", Dropped, {"a", "b"}},
        {"a\rb\r\n", BeforeFeed, {"a\rb"}},
        {"\r\n\r\n", BeforeFeed, {"", ""}},
        {"\r", BeforeFeed, {"\r"}},
        {"\r", Dropped, {""}},
        {"a\r\r\n", Dropped, {"a\r"}},
        {std::string_view("a\0b\nc", 5), Kept, {std::string("a\0b", 3), "c"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split(c.text, c.carriage_return), c.lines)
            << "text \"" << c.text << "\", rule " << static_cast<int>(c.carriage_return);
    }
}

TEST(Lines, TakesAHugeLineWhole) {
    const std::string huge(std::size_t{32} << 20, 'x');
    for (const std::string& text : {huge, huge + "\r\n", "\n" + huge}) {
        const auto lines = split(text, CarriageReturn::BeforeFeed);
        ASSERT_EQ(lines.size(), text.front() == '\n' ? 2u : 1u);
        EXPECT_EQ(lines.back(), huge);
    }
}

TEST(Lines, ACopyLooksAheadWithoutMovingTheOriginal) {
    Lines lines("one\ntwo\nthree");
    std::string_view line;
    ASSERT_TRUE(lines.next(line));
    EXPECT_EQ(line, "one");
    Lines ahead = lines;
    ASSERT_TRUE(ahead.next(line));
    EXPECT_EQ(line, "two");
    EXPECT_EQ(ahead.rest(), "three");
    EXPECT_EQ(lines.rest(), "two\nthree");
    ASSERT_TRUE(lines.next(line));
    EXPECT_EQ(line, "two");
    ASSERT_TRUE(lines.next(line));
    EXPECT_EQ(line, "three");
    EXPECT_FALSE(lines.next(line));
    EXPECT_FALSE(lines.next(line));
}

TEST(Lines, FirstLineIsTheTextUpToItsFirstLineFeed) {
    EXPECT_EQ(first_line(""), "");
    EXPECT_EQ(first_line("one"), "one");
    EXPECT_EQ(first_line("one\r\ntwo"), "one\r");
    EXPECT_EQ(first_line("one\r\ntwo", CarriageReturn::BeforeFeed), "one");
    EXPECT_EQ(first_line("one\r", CarriageReturn::BeforeFeed), "one\r");
    EXPECT_EQ(first_line("one\r", CarriageReturn::Dropped), "one");
    EXPECT_EQ(first_line("\ntwo"), "");
}

}  // namespace
}  // namespace morvellan_server::system
