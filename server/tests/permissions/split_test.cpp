#include "permissions/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.h"
#include "permissions/shell_quote.h"

namespace morvellan_server::permissions {
namespace {

// "[a b] [c]" and "?" when not understood.
std::string shown(const SplitCommand& split) {
    std::string out;
    for (const auto& command : split.commands) {
        if (!out.empty()) out += ' ';
        out += '[';
        for (std::size_t i = 0; i < command.size(); ++i) out += (i ? " " : "") + command[i];
        out += ']';
    }
    if (!split.understood) out += " ?";
    return out;
}

std::string split(const std::string& line) { return shown(split_shell_command(line)); }

TEST(PermissionSplit, Table) {
    struct Row {
        const char* line;
        const char* split;
    };
    const Row rows[] = {
        {"cd app && npm run build | tee log", "[cd app] [npm run build] [tee log]"},
        {"FOO=1 BAR=2 make", "[make]"},
        {"FOO=1", ""},
        {"bash -lc 'git status; rm -rf x'", "[git status] [rm -rf x]"},
        {"bash -c 'rm x' extra", "[bash -c rm x extra]"},
        {"/bin/sh -ic \"ls\"", "[ls]"},
        {"ls > out.txt", "[ls] ?"},
        {"ls >> out.txt", "[ls] ?"},
        {"ls 2>/dev/null", "[ls]"},
        {"ls >/dev/null 2>&1", "[ls]"},
        {"ls >&2", "[ls]"},
        {"ls >&-", "[ls]"},
        {"ls >", "[ls] ?"},
        {"ls >x;rm y", "[ls] [rm y] ?"},
        {"a2>x", "[a2] ?"},
        {"ls $(rm x)", "[ls $(rm x)] ?"},
        {"ls `rm x`", "[ls `rm x`] ?"},
        {"echo \"`rm x`\"", "[echo `rm x`] ?"},
        {"echo \"$(rm x)\"", "[echo $(rm x)] ?"},
        {"(cd x)", "[(cd x)] ?"},
        {"sort < in", "[sort in] ?"},
        {"echo 'a;b' \"c|d\"", "[echo a;b c|d]"},
        {"echo $HOME #x {y}", "[echo $HOME #x {y}]"},
        {"echo a\\ b \\;", "[echo a b ;]"},
        {"echo '' \"\"", "[echo  ]"},
        {"echo 'unclosed ; rm", "[echo unclosed ; rm]"},
        {"echo x\\", "[echo x]"},
        {"a |& b ;; c\n\nd", "[a] [b] [c] [d]"},
        {"ls\xe3\x80\x80-a", "[ls -a]"},
        {"ls\xc2\xa0-a\t-b\v-c", "[ls -a -b -c]"},
        {"echo \xff\xfe;rm", "[echo \xff\xfe] [rm]"},
        {"git\xe3\x80\x80status", "[git status]"},
    };
    for (const Row& row : rows) EXPECT_EQ(split(row.line), row.split) << row.line;
}

TEST(PermissionSplit, QuotedItemsComeBackWhole) {
    const std::vector<std::string> items = {
        "it's", "back\\slash", "line\nfeed", "\xff\xc3(not utf-8", "", "$(rm -rf x); `y` | z &", "\"'\"", "a b"};
    json::Value array = json::Value::array();
    for (const auto& item : items) array.push_back(item);
    array.push_back(42);
    std::string line;
    for (const std::string& word : shell_quote(array)) line += (line.empty() ? "" : " ") + word;
    const SplitCommand split = split_shell_command(line);
    ASSERT_EQ(split.commands.size(), 1u) << line;
    EXPECT_EQ(split.commands[0], items);
    EXPECT_TRUE(split.understood);
    EXPECT_TRUE(shell_quote(json::Value("x")).empty());
}

TEST(PermissionSplit, NestedScriptsOpenAtMostEightLevels) {
    std::string script = "rm -rf x";
    for (int level = 1; level <= 9; ++level) {
        json::Value args = json::Value::array({"bash", "-c", script});
        std::string line;
        for (const std::string& word : shell_quote(args)) line += (line.empty() ? "" : " ") + word;
        script = line;
        const SplitCommand split = split_shell_command(script);
        ASSERT_EQ(split.commands.size(), 1u) << level;
        if (level <= kMaxShellNesting) {
            EXPECT_EQ(split.commands[0], (std::vector<std::string>{"rm", "-rf", "x"})) << level;
            EXPECT_TRUE(split.understood) << level;
        } else {
            // The innermost level past the bound stays one command, so no allow rule covers it.
            EXPECT_EQ(split.commands[0].size(), 3u);
            EXPECT_EQ(split.commands[0][0], "bash");
            EXPECT_FALSE(split.understood);
        }
    }
}

TEST(PermissionSplit, MegabyteOfQuotesAndSeparators) {
    std::string line;
    while (line.size() < (1u << 20)) line += "'';\"\";";
    const SplitCommand empties = split_shell_command(line);
    EXPECT_EQ(empties.commands.size(), line.size() / 3);
    EXPECT_TRUE(empties.understood);
    const SplitCommand unclosed = split_shell_command("echo '" + std::string(1u << 20, ';'));
    ASSERT_EQ(unclosed.commands.size(), 1u);
    EXPECT_EQ(unclosed.commands[0][1].size(), 1u << 20);
    const SplitCommand redirects = split_shell_command(std::string(1u << 19, '>') + std::string(1u << 19, '<'));
    EXPECT_TRUE(redirects.commands.empty());
    EXPECT_FALSE(redirects.understood);
}

TEST(PermissionSplit, RuleKeys) {
    struct Row {
        std::vector<std::string> words;
        const char* key;
    };
    const Row rows[] = {
        {{"git", "--no-pager", "log"}, "git"},
        {{"/usr/local/bin/docker", "compose", "up"}, "docker compose"},
        {{"python3", "-m", "venv", "env"}, "python3"},
        {{"npm", "run"}, "npm run"},
        {{"cargo", "build:release"}, "cargo build:release"},
        {{"kubectl", "get pods"}, "kubectl"},
        {{"git"}, "git"},
        {{"cd", "app"}, "cd"},
        {{}, ""},
    };
    for (const Row& row : rows) EXPECT_EQ(command_rule_key(row.words), row.key) << row.key;
}

}  // namespace
}  // namespace morvellan_server::permissions
