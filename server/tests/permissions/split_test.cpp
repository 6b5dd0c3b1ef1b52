#include "permissions/split.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "permissions/shell_quote.h"
#include "support/secret_service_peer.h"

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
        // A backslash before a line feed joins the lines, also inside double quotes.
        {"r\\\nm -rf x", "[rm -rf x]"},
        {"\"r\\\nm\" -rf x", "[rm -rf x]"},
        {"\\\nrm x \\\n", "[rm x]"},
        {"ls \\\n-a\\\n -b", "[ls -a -b]"},
        {"'r\\\nm' x", "[r\\\nm x]"},
        {"echo a\\\\\nrm", "[echo a\\] [rm]"},
        {"r\\\r\nm", "[r\r] [m]"},
        {"bash -c 'r\\\nm x'", "[rm x]"},
        {"echo \"$\\\n(rm x)\"", "[echo $(rm x)] ?"},
        {"ls 2\\\n>/dev/nu\\\nll >\\\n&2", "[ls]"},
        {"ls >x\\\ny", "[ls] ?"},
        // What the shell would expand or run in another way stays as written.
        {"bash -c 'rm x' _", "[bash -c rm x _]"},
        {"{r,m}m x", "[{r,m}m x]"},
        {"r? x", "[r? x]"},
        {"env rm x", "[env rm x]"},
        {"eval rm x", "[eval rm x]"},
    };
    for (const Row& row : rows) EXPECT_EQ(split(row.line), row.split) << row.line;
}

// The simple commands bash runs for each line: with no program to be found, each one reaches
// command_not_found_handle with its words.
std::vector<SplitCommand> bash_splits(const std::vector<std::string>& lines) {
    std::string script =
        "PATH=/nonexistent\n"
        "command_not_found_handle() { printf '\\036'; printf '%s\\037' \"$@\"; return 127; }\n";
    for (const std::string& line : lines)
        script += "printf '\\035'; eval " + shell_quote(json::Value::array({line}))[0] + "\n";
    const morvellan_test::Ran ran = morvellan_test::run_program("bash", {"--norc", "--noprofile", "-s"}, script);
    std::vector<SplitCommand> out;
    std::string word;
    for (const char c : ran.out) {
        if (c == '\035') {
            out.emplace_back();
        } else if (c == '\036' && !out.empty()) {
            out.back().commands.emplace_back();
        } else if (c == '\037' && !out.empty() && !out.back().commands.empty()) {
            out.back().commands.back().push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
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

// Random lines of words, quotes, escapes, separators and line continuations, each split as bash
// splits it. Nothing here is a form that the splitter reads otherwise than bash does on purpose.
TEST(PermissionSplit, AgreesWithBashOnRandomLines) {
    std::mt19937 random(20240611);
    const auto pick = [&random](const std::vector<std::string_view>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    const auto count = [&random](std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(random);
    };
    const std::vector<std::string_view> plain = {"r", "m", "x", "rm", "\\ ", "\\;", "\\\\", "\\r", "\\'", "\\\""};
    const std::vector<std::string_view> in_single = {"r", "m", " ", ";", "\\\n", "\\", "\"", "\n"};
    const std::vector<std::string_view> in_double = {"r", "m", " ", ";", "\\\n", "\\\\", "\\\"", "'", "\n"};
    const std::vector<std::string_view> between = {" ", "\t", " \\\n", "\\\n "};
    const std::vector<std::string_view> separators = {";", "\n", " || ", ";\\\n", "\\\n;"};
    const auto piece = [&](bool may_be_continuation) {
        std::string out;
        switch (count(0, may_be_continuation ? 3 : 2)) {
            case 0: return std::string(pick(plain));
            case 1:
                out = "'";
                for (std::size_t i = count(0, 3); i > 0; --i) out += pick(in_single);
                return out + "'";
            case 2:
                out = "\"";
                for (std::size_t i = count(0, 3); i > 0; --i) out += pick(in_double);
                return out + "\"";
            default: return std::string("\\\n");
        }
    };
    std::vector<std::string> lines(1500);
    for (std::string& line : lines) {
        for (std::size_t command = count(1, 3); command > 0; --command) {
            for (std::size_t word = count(1, 3); word > 0; --word) {
                line += piece(false);
                for (std::size_t more = count(0, 2); more > 0; --more) line += piece(true);
                if (word > 1) line += pick(between);
            }
            if (command > 1) line += pick(separators);
        }
    }
    const std::vector<SplitCommand> bash = bash_splits(lines);
    ASSERT_EQ(bash.size(), lines.size()) << "bash did not run every line";
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(shown(split_shell_command(lines[i])), shown(bash[i]))
            << shell_quote(json::Value::array({lines[i]}))[0];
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
    std::string joined = "r";
    for (int i = 0; i < (1 << 18); ++i) joined += "\\\n\"$\\\n\\\n(\"";
    const SplitCommand continued = split_shell_command(joined + "m");
    ASSERT_EQ(continued.commands.size(), 1u);
    EXPECT_EQ(continued.commands[0][0].size(), 2 * (1u << 18) + 2);
    EXPECT_FALSE(continued.understood);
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
