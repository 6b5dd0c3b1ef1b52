#include "orchestration/turn/process/stderr_tail.h"

#include <gtest/gtest.h>

#include "orchestration/turn/agent_fixture.h"
#include "support/result_assert.h"

namespace morvellan_server::orchestration::turn::process {
namespace {

using morvellan_test::AgentTest;

using StderrTailTest = AgentTest;

std::string tail_of(const std::string& script) {
    auto child = system::process::spawn(morvellan_test::agent_command(script));
    MV_EXPECT_OK(child);
    if (!child) return {};
    child->stdin_pipe().reset();
    child->stdout_pipe().reset();
    std::string tail = collect_stderr(WatchedPipe(std::move(child->stderr_pipe()), child->tree()), {});
    MV_EXPECT_OK(child->wait());
    return tail;
}

TEST_F(StderrTailTest, ALongLineLeavesATailCutAtACharacterBoundary) {
    // "x" and 5,000 two-byte characters: the cut at 4,096 bytes from the end falls inside one.
    const std::string tail =
        tail_of("{ printf x; head -c 5000 /dev/zero | tr '\\0' a | sed 's/a/\\xc3\\xa9/g'; echo; } >&2");
    std::string expected;
    for (int i = 0; i < 2047; ++i) expected += "\xC3\xA9";
    EXPECT_EQ(tail, expected + "\n");
}

TEST_F(StderrTailTest, MuchErrorOutputKeepsOnlyTheTail) {
    const std::string tail = tail_of("i=0; while [ $i -lt 3000 ]; do echo \"line $i\" >&2; i=$((i+1)); done");
    EXPECT_LE(tail.size(), kStderrTail);
    EXPECT_TRUE(tail.ends_with("line 2999\n")) << tail.substr(tail.size() - 20);
}

TEST_F(StderrTailTest, KeepTailNeverBreaksACharacter) {
    std::string text =
        "ab\xE2\x82\xAC"
        "cd";  // a three-byte euro sign
    keep_tail(text, 4);
    EXPECT_EQ(text, "cd");
    std::string whole = "abc";
    keep_tail(whole, 4);
    EXPECT_EQ(whole, "abc");
}

TEST(LastNonblankLines, Table) {
    struct Case {
        std::string text;
        std::optional<std::string> explanation;
    };
    const std::vector<Case> cases = {
        {"a\n\n  \nb\r\nc\nd", "b\nc\nd"}, {"\n  \n\t\n", std::nullopt}, {"", std::nullopt}, {"only\n", "only"},
        {"  x  \n\ny\n", "  x  \ny"},      {"a\rb\n", "a\rb"},
    };
    for (const auto& c : cases) EXPECT_EQ(last_nonblank_lines(c.text, 3), c.explanation) << c.text;
}

TEST(AgentErrorHint, Table) {
    const std::string update =
        "\n\nUpdate Claude Code: run `claude update` in a terminal, then try again, or pick another model.";
    const std::string sign_in =
        "\n\nSign in to Claude Code: run `claude` in a terminal and type /login, then try again.";
    struct Case {
        std::string text;
        types::AgentKind kind;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"Error: INVALID API KEY given", types::AgentKind::Claude, "Error: INVALID API KEY given" + sign_in},
        {"Error: INVALID API KEY given", types::AgentKind::Codex, "Error: INVALID API KEY given"},
        {"Not logged in; this does not support this model", types::AgentKind::Claude,
         "Not logged in; this does not support this model" + update},
        {"Please run /login", types::AgentKind::Claude, "Please run /login" + sign_in},
        {"OAuth token has expired", types::AgentKind::Claude, "OAuth token has expired" + sign_in},
        {"authentication_error", types::AgentKind::Claude, "authentication_error" + sign_in},
        {"Authentication Failed", types::AgentKind::Claude, "Authentication Failed" + sign_in},
        {"NOT LOGGED \xC4\xB0N", types::AgentKind::Claude, "NOT LOGGED \xC4\xB0N"},
        {"rate limited", types::AgentKind::Claude, "rate limited"},
    };
    for (const auto& c : cases) EXPECT_EQ(agent_error_hint(c.text, c.kind), c.result) << c.text;
}

}  // namespace
}  // namespace morvellan_server::orchestration::turn::process
