#include "permissions/classify.h"

#include <gtest/gtest.h>

#include <string>

#include "json/value.h"

namespace morvellan_server::permissions {
namespace {

std::string classify(const char* tool, const char* input) {
    auto value = json::parse(input);
    if (!value) return "bad fixture";
    auto call = classify_claude_tool(tool, *value, "/root/project");
    if (!call) return "none";
    std::string s(settings::text(call->kind));
    for (const auto& r : call->resources) s += " " + r;
    return s;
}

TEST(PermissionClassify, ClaudeToolTable) {
    struct Row {
        const char* tool;
        const char* input;
        const char* call;
    };
    const Row rows[] = {
        {"Bash", R"({"command":"git status"})", "command git status"},
        {"Bash", R"({"command":["ls"]})", "command"},
        {"Monitor", R"({"command":"tail -f log; rm -rf x"})", "command tail -f log; rm -rf x"},
        {"Monitor", R"({})", "command"},
        {"Edit", R"({"file_path":"/a/b.txt"})", "edit /a/b.txt"},
        {"NotebookEdit", R"({"file_path":5,"notebook_path":"n.ipynb"})", "edit n.ipynb"},
        {"Write", R"({})", "edit"},
        {"Read", R"({"file_path":"/a/b/c.txt"})", "folder /a/b"},
        {"Read", R"({"file_path":"/c.txt"})", "folder /"},
        {"Read", R"({"file_path":"c.txt"})", "folder c.txt"},
        {"Read", R"({})", "none"},
        {"Grep", R"({"path":"src","pattern":"x"})", "folder src"},
        {"LS", R"({"path":3})", "folder /root/project"},
        {"WebFetch", R"({"url":"https://x.org/a"})", "web https://x.org/a"},
        {"mcp__files__read__all", R"({})", "mcp files/read__all"},
        {"mcp__files", R"({})", "none"},
        {"WebSearch", R"({"query":"x"})", "none"},
        {"bash", R"({"command":"ls"})", "none"},
    };
    for (const Row& row : rows) EXPECT_EQ(classify(row.tool, row.input), row.call) << row.tool << " " << row.input;
}

}  // namespace
}  // namespace morvellan_server::permissions
