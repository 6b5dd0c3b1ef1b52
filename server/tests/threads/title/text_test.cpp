#include "threads/title/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_dir.h"
#include "system/helpers.h"
#include "threads/title/generate.h"

namespace morvellan_server::threads::title {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

struct TitleCase {
    std::string text;
    std::optional<std::string> title;
};

TEST(CleanTitle, Cases) {
    const std::string long_title(130, 'x');
    const std::vector<TitleCase> cases{
        {"\"'`\"", std::nullopt},
        {"", std::nullopt},
        {" \t ... ", std::nullopt},
        {"\"Fix the parser.\"", "Fix the parser"},
        // Quotes go before the periods: those behind the periods stay.
        {"`'Fix the parser'`...", "Fix the parser'`"},
        {"'Fix the parser.'", "Fix the parser"},
        {"  Fix   the\tparser  ", "Fix the parser"},
        {"First line\r\nsecond line", "First line"},
        {"\nafter an empty first line", std::nullopt},
        {"Café\u00a0crème\u2003brûlée", "Café crème brûlée"},
        {"Bad \xff byte", "Bad \xff byte"},
        {"Version 2.0 notes.", "Version 2.0 notes"},
        {"\"Mixed' quotes", "Mixed' quotes"},
        {long_title, std::string(120, 'x')},
        // Characters, not bytes: 130 two-byte letters become 120 of them.
        {repeat("é", 130), repeat("é", 120)},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_title(c.text), c.title) << c.text;
}

TEST(FallbackTitle, Cases) {
    const std::string hundred(100, 'a');
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/compact", "/compact"},
        {"/goal Fix the parser", "Fix the parser"},
        {"/goal", "/goal"},
        {"/goal   \nlater line", "/goal"},
        {"/goalkeeper duty", "/goalkeeper duty"},
        {"```\n{}\n```\nExplain this JSON", "Explain this JSON"},
        {"```rust\n---\nFix the build", "Fix the build"},
        {"---\n***", "---"},
        {"```\n```", ""},
        {"", ""},
        {"  \n\t\n", ""},
        {"\r\n  Trimmed line  \r\nnext", "Trimmed line"},
        {"--- \n日本語のタイトル", "日本語のタイトル"},
        {"!!! \n٣", "٣"},
        {hundred, std::string(60, 'a')},
        {"\xff\xfe\n\xc3", "\xff\xfe"},
    };
    for (const auto& [text, title] : cases) EXPECT_EQ(fallback_title(text), title) << text;
}

TEST(SkipLeadingMentions, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"@src/main.rs ![shot](</tmp/a b.png>) two words", "two words"},
        {"  @a.txt\n@b/c  rest", "rest"},
        {"@someone says hi", "@someone says hi"},
        {"@ alone", "@ alone"},
        {"![unclosed](<path", "![unclosed](<path"},
        {"![no angle](path) text", "![no angle](path) text"},
        {"![x](<a>) ![y](<b>)", ""},
        {"text @a.txt", "text @a.txt"},
        {"@a.txt", ""},
        {"", ""},
        {"@dir/\u3000全角", "全角"},
    };
    for (const auto& [text, rest] : cases) EXPECT_EQ(skip_leading_mentions(text), rest) << text;
}

TEST(SplitLeadingMentions, AttachmentNamesAndProjectEntries) {
    const fs::path project = morvellan_test::test_dir() / "project";
    morvellan_test::write_file(project / "Makefile", "all:\n");
    fs::create_directories(project / "docs");
    const std::vector<types::Attachment> attachments{{types::AttachmentKind::Image, "/tmp/x/shot", "shot"}};
    struct Case {
        std::string text;
        std::optional<fs::path> folder;
        std::string rest;
    };
    const std::vector<Case> cases{
        {"@Makefile @docs @shot explain", project, "explain"},
        {"@Makefile explain", std::nullopt, "@Makefile explain"},
        {"@shot explain", std::nullopt, "explain"},
        {"@missing explain", project, "@missing explain"},
        {"@ explain", project, "@ explain"},
        {"@src/a.rs @Makefile ![i](<p>) go", project, "go"},
    };
    for (const auto& c : cases) EXPECT_EQ(split_leading_mentions(c.text, attachments, c.folder), c.rest) << c.text;
    // A name that is a link to a folder elsewhere still names an entry of the project.
    fs::create_directory_symlink("/", project / "root");
    EXPECT_EQ(split_leading_mentions("@root go", {}, project), "go");
}

TEST(TitleFromContent, Cases) {
    const std::vector<TitleCase> cases{
        {"\"Fix the parser\"", std::nullopt},
        {"```json\n{\"title\":\"Fix the parser.\"}\n```", "Fix the parser"},
        {"```json```json\n{\"title\":\"Twice fenced\"}``````", "Twice fenced"},
        {"```\n{\"title\": \"Plain fence\"}\n```", "Plain fence"},
        {"{\"title\": 5}", std::nullopt},
        {"{\"name\": \"x\"}", std::nullopt},
        {"[\"x\"]", std::nullopt},
        {"  Plain words here.  ", "Plain words here"},
        {"```\nnot json\n```", std::nullopt},
        {"Not json\n```", "Not json"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(title_from_content(c.text), c.title) << c.text;
}

TEST(TitlePrompt, SizesAndCliForm) {
    EXPECT_EQ(title_prompt().size(), 987u);
    EXPECT_EQ(kAnswerSchema.size(), 108u);
    EXPECT_TRUE(title_prompt().starts_with("Generate a title that will help"));
    EXPECT_TRUE(title_prompt().ends_with("trailing punctuation."));
    EXPECT_EQ(cli_prompt("hi"), std::string(title_prompt()) + "\n\nUser message:\nhi");
}

}  // namespace
}  // namespace morvellan_server::threads::title
