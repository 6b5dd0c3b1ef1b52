#include "import/internal/type_search.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* mapped = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char* const bytes = static_cast<char*>(mapped);
    ASSERT_EQ(::mprotect(bytes + page, page, PROT_NONE), 0);
    const std::string text = std::string(200, 'x') + R"("type":"use)";
    for (std::size_t size = 0; size <= text.size(); ++size) {
        char* const start = bytes + page - size;
        std::memcpy(start, text.data() + text.size() - size, size);
        for (const SearchWidth width : widths()) {
            EXPECT_FALSE(may_name_type(std::string_view(start, size), kTypes, width)) << size;
        }
    }
    ::munmap(mapped, 2 * page);
}

}  // namespace
}  // namespace morvellan_server::import
