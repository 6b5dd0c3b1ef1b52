#include "provider/parsed/summary.h"

#include <gtest/gtest.h>

#include <string>

#include "json/value.h"

namespace morvellan_server::provider::parsed {
namespace {

TEST(ParsedSummary, SummaryLine) {
    EXPECT_EQ(summary_line("one\n\ttwo   three"), "one two three");
    EXPECT_EQ(summary_line(std::string(200, 'x')), std::string(120, 'x'));
    EXPECT_EQ(summary_line(" \n\t "), "");
    // Characters, not bytes; U+3000 is white space too.
    EXPECT_EQ(summary_line("\u3000é" + std::string(130, 'e')), "é" + std::string(119, 'e'));
    // The cut may keep the joining blank.
    EXPECT_EQ(summary_line(std::string(119, 'a') + "  b"), std::string(119, 'a') + " ");
    // Stray bytes are characters of their own and survive.
    EXPECT_EQ(summary_line("a\xff b"), "a\xff b");
}

TEST(ParsedSummary, ToolSummary) {
    struct Row {
        const char* input;
        const char* summary;
    };
    const Row rows[] = {
        {R"({"command":"","file_path":"/p/src/a.rs"})", "src/a.rs"},
        {R"({"description":5,"query":"x"})", "x"},
        {R"({})", ""},
        {R"(["command"])", ""},
        {R"({"url":"u","pattern":"*.rs","skill":"pdf"})", "pdf"},
        {R"({"command":"a\n  b"})", "a b"},
    };
    for (const Row& row : rows) {
        auto input = json::parse(row.input);
        ASSERT_TRUE(input);
        EXPECT_EQ(tool_summary(*input, "/p/"), row.summary) << row.input;
    }
}

TEST(ParsedSummary, RelativePath) {
    struct Row {
        const char* path;
        const char* relative;
    };
    const Row rows[] = {
        {"/p", "/p"}, {"/pq/a", "/pq/a"},     {"/p/src/x", "src/x"}, {"/p/./a", "a"},
        {"./b", "b"}, {"/p\\src", "/p\\src"}, {"/p/", ""},
    };
    for (const char* root : {"/p", "/p/", "/p//"}) {
        for (const Row& row : rows) EXPECT_EQ(relative_path(root, row.path), row.relative) << root << " " << row.path;
    }
}

TEST(ParsedSummary, EditLines) {
    struct Row {
        const char* tool;
        const char* input;
        const char* lines;
    };
    const Row rows[] = {
        {"Edit", R"({"old_string":"a\nb\nc","new_string":"a\nX\nY\nc"})", "+2-1"},
        {"Edit", R"({"old_string":"a\r\nb\n","new_string":"a\nb"})", "+0-0"},
        {"Edit", R"({"old_string":"","new_string":"x\n"})", "+1-0"},
        {"Edit", R"({"old_string":"a\na","new_string":"a"})", "+0-1"},
        {"Edit", R"({"old_string":"a","new_string":"b","replace_all":true})", "none"},
        {"Edit", R"({"old_string":"a","new_string":"b","replace_all":"yes"})", "+1-1"},
        {"MultiEdit", R"({"edits":[{"old_string":"a","new_string":"b"},{"old_string":"a"}]})", "none"},
        {"MultiEdit", R"({"edits":[{"old_string":"a","new_string":"b\nc"},{"old_string":"x\ny","new_string":""}]})",
         "+2-3"},
        {"MultiEdit", R"({"edits":{}})", "none"},
        {"Write", R"({"content":"one\ntwo\n"})", "+2-0"},
        {"Write", R"({"content":7})", "none"},
        {"edit", R"({"old_string":"a","new_string":"b"})", "none"},
    };
    for (const Row& row : rows) {
        auto input = json::parse(row.input);
        ASSERT_TRUE(input);
        auto lines = edit_lines(row.tool, *input);
        EXPECT_EQ(lines ? "+" + std::to_string(lines->added) + "-" + std::to_string(lines->removed) : "none", row.lines)
            << row.tool << " " << row.input;
    }
}

}  // namespace
}  // namespace morvellan_server::provider::parsed
