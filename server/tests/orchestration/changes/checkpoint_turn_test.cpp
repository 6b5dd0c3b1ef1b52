#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orchestration/changes/checkpoint.h"
#include "orchestration/turn/turn_fixture.h"
#include "support/scoped_env.h"
#include "system/fs/git_oracle.h"
#include "workspace/git/git_fixture.h"

namespace morvellan_server::orchestration::changes::checkpoint {
namespace {

namespace fs = std::filesystem;
namespace out = morvellan_server::events;
using morvellan_test::lines_of;
using morvellan_test::ScopedEnv;
using morvellan_test::test_git;
using morvellan_test::tool_done_line;
using morvellan_test::tool_line;
using morvellan_test::write_file;

class CheckpointTurn : public morvellan_test::TurnTest {
protected:
    std::string git(const std::vector<std::string>& args) {
        const auto run = test_git(project_dir(), args);
        EXPECT_EQ(run.code, 0) << run.err;
        return run.out;
    }
    ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
    ScopedEnv author_{"GIT_AUTHOR_NAME", "Test"}, committer_{"GIT_COMMITTER_NAME", "Test"};
    ScopedEnv author_mail_{"GIT_AUTHOR_EMAIL", "t@example.com"},
        committer_mail_{"GIT_COMMITTER_EMAIL", "t@example.com"};
};

TEST_F(CheckpointTurn, AnEditingTurnGetsBothTreesAndItsFile) {
    add_chat("c");
    git({"init", "-q", "-b", "main", "."});
    write_file(project_dir() / "a.txt", "a\n");
    write_file(project_dir() / "b.txt", "b\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "c"});
    const std::string committed = git({"rev-parse", "HEAD^{tree}"}).substr(0, 40);
    add_scripts({{tool_line("e1", "Edit", "a.txt"), "touch a.txt", tool_done_line("e1", "ok"), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(settled());

    const auto recorded = events_of<out::TurnRecorded>("c");
    ASSERT_EQ(recorded.size(), 1u);
    const auto reply = recorded[0].messageId;
    EXPECT_EQ(recorded[0].turn.before, committed);
    EXPECT_EQ(recorded[0].turn.before, git({"rev-parse", "refs/morvellan/checkpoints/c/c-u1"}).substr(0, 40));
    EXPECT_EQ(recorded[0].turn.after, git({"rev-parse", "refs/morvellan/turn-ends/c/" + reply}).substr(0, 40));
    EXPECT_EQ(git({"cat-file", "-p", recorded[0].turn.after + ":a.txt"}), "");
    EXPECT_EQ(events_of<out::FileTouched>("c"), (std::vector<out::FileTouched>{{reply, "a.txt"}}));
    const auto chat = stored("c");
    ASSERT_EQ(chat.messages.size(), 2u);
    EXPECT_EQ(chat.messages[1].turn, recorded[0].turn);
    EXPECT_EQ(chat.messages[1].files, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(git({"status", "--porcelain"}), " M a.txt\n");
}

}  // namespace
}  // namespace morvellan_server::orchestration::changes::checkpoint
