#include "import/internal/type_search.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/guard_page.h"

namespace morvellan_server::import {
namespace {

constexpr std::string_view kTypes[] = {"\"user\"", "\"ai-title\""};

// Every width this processor takes, the byte-wise one first.
std::vector<SearchWidth> widths() {
    std::vector<SearchWidth> out{SearchWidth::One};
    if (widest_search() != SearchWidth::One) out.push_back(SearchWidth::Sixteen);
    if (widest_search() == SearchWidth::ThirtyTwo) out.push_back(SearchWidth::ThirtyTwo);
    return out;
}

// What each width answers for the line, which must be the same answer.
bool answer(std::string_view line) {
    const bool first = may_name_type(line, kTypes, SearchWidth::One);
    for (const SearchWidth width : widths()) {
        EXPECT_EQ(may_name_type(line, kTypes, width), first) << line << " width " << static_cast<int>(width);
    }
    EXPECT_EQ(may_name_type(line, kTypes), first) << line;
    return first;
}

// Each spelling after every padding up to past two of the widest steps, so that it falls inside a
// step, across two, and in the tail after them; then more text after it.
TEST(ImportTypeSearch, FindsAWantedTypeWhereverItStands) {
    const std::pair<std::string, bool> spellings[] = {
        {R"("type":"user")", true},
        {R"("type" :	"ai-title")", true},
        {"\"type\"\r:\r\"user\"", true},
        {R"("typ\u0065":"other")", true},
        {R"("x":"\u00e9")", true},
        {R"("type":"users")", false},
        {R"("type":"User")", false},
        {R"("type":"assistant")", false},
        {R"("time":"user")", false},
        {R"("types":"user")", false},
        {R"("type":["user"])", false},
        {R"("type"::"user")", false},
        {R"("x":"\n\t\"user\"")", false},
        {R"("type":"use)", false},
        {R"("type")", false},
        {R"(\)", false},
    };
    for (const auto& [spelling, wanted] : spellings) {
        for (std::size_t pad = 0; pad < 80; ++pad) {
            for (const std::string_view after :
                 {"", "}", R"(,"more":"text after the type, long enough for a step"})"}) {
                const std::string line = "{\"p\":\"" + std::string(pad, 'x') + "\"," + spelling + std::string(after);
                ASSERT_EQ(answer(line), wanted) << line;
            }
        }
    }
}

// Lines of random bytes drawn mostly from the ones the search looks for: every width agrees.
TEST(ImportTypeSearch, EveryWidthGivesTheSameAnswer) {
    std::mt19937 random(87);
    const std::string_view pieces[] = {"\"", "t", "e", "\\", "u", "\"type\"", ":", " ", "\"user\"", "x", "\"ai-title"};
    std::size_t found = 0;
    for (int n = 0; n < 20000; ++n) {
        std::string line;
        const std::size_t count = random() % 40;
        for (std::size_t i = 0; i < count; ++i) line += pieces[random() % std::size(pieces)];
        found += answer(line) ? 1 : 0;
    }
    // Both answers were met often.
    EXPECT_GT(found, 1000U);
    EXPECT_LT(found, 19000U);
}

// A line that ends at the last readable byte: no step reads past it, at any length.
TEST(ImportTypeSearch, NeverReadsPastTheLine) {
    morvellan_test::GuardPage guard;
    ASSERT_TRUE(guard.ready());
    const std::string text = std::string(200, 'x') + R"("type":"use)";
    for (std::size_t size = 0; size <= text.size(); ++size) {
        const std::string_view line = guard.place(std::string_view(text).substr(text.size() - size));
        for (const SearchWidth width : widths()) EXPECT_FALSE(may_name_type(line, kTypes, width)) << size;
    }
}

}  // namespace
}  // namespace morvellan_server::import
