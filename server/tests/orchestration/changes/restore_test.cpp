#include "orchestration/changes/restore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orchestration/changes/checkpoint.h"
#include "orchestration/turn/runner/registry.h"
#include "persistence/store/store_fixture.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "system/fs/git_oracle.h"
#include "system/helpers.h"
#include "threads/ops.h"
#include "threads/ops/ops_fixture.h"
#include "workspace/git/git_fixture.h"

namespace morvellan_server::orchestration::changes::restore {
namespace {

namespace fs = std::filesystem;
using morvellan_test::lines_of;
using morvellan_test::read_file;
using morvellan_test::ScopedEnv;
using morvellan_test::test_git;
using morvellan_test::write_file;

types::Message user(std::string id) {
    types::Message m = morvellan_test::chat_message(std::move(id), "ask");
    m.role = types::Role::User;
    return m;
}

// A server whose project "p" is a git repository with one commit, and its chat "c".
class CheckpointServer : public morvellan_test::OpsTest {
protected:
    void SetUp() override {
        OpsTest::SetUp();
        top_ = morvellan_test::test_dir() / "repo";
        git({"init", "-q", "-b", "main", top_.string()}, morvellan_test::test_dir());
        write_file(top_ / "a.txt", "first\n");
        git({"add", "-A"});
        git({"commit", "-q", "-m", "c"});
        auto added = threads::ops::add_project(server(), top_.string());
        MV_ASSERT_OK(added);
        types::Thread chat = morvellan_test::chat("c", 1000, 0, added->id);
        chat.messages = {user("u1"), morvellan_test::chat_message("r1", "did"), user("u2"),
                         morvellan_test::chat_message("r2", "did more")};
        chat.sessionId = "session";
        types::Thread plain = morvellan_test::chat("plain", 1000, 0, std::nullopt);
        plain.messages = {user("p1")};
        MV_ASSERT_OK(store().insert_threads({chat, plain}));
    }
    std::string git(const std::vector<std::string>& args, const fs::path& at = {}) {
        const auto run = test_git(at.empty() ? top_ : at, args);
        EXPECT_EQ(run.code, 0) << run.err;
        return run.out;
    }
    std::vector<std::string> refs() {
        return lines_of(git({"for-each-ref", "--format=%(refname)", "refs/morvellan/"}));
    }
    std::vector<std::string> ids(const std::string& chat) {
        std::vector<std::string> out;
        const auto found = store().find_thread(chat);
        for (const auto& m : found->messages) out.push_back(m.id);
        return out;
    }

    ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
    ScopedEnv author_{"GIT_AUTHOR_NAME", "Test"}, committer_{"GIT_COMMITTER_NAME", "Test"};
    ScopedEnv author_mail_{"GIT_AUTHOR_EMAIL", "t@example.com"},
        committer_mail_{"GIT_COMMITTER_EMAIL", "t@example.com"};
    fs::path top_;
};

TEST_F(CheckpointServer, RefusalsChangeNothingButTheRetiredAgent) {
    server().take_turn_checkpoint("c", "u1");
    const std::vector<std::string> before = refs();
    ASSERT_EQ(before.size(), 1u);
    write_file(top_ / "a.txt", "agent\n");
    struct Case {
        std::string chat;
        std::string message;
        std::string_view text;
    };
    const std::vector<Case> cases = {
        {"nope", "u1", kNoProject},
        {"plain", "p1", kNoProject},
        {"c", "missing", kMessageNotFound},
        {"c", "u2", checkpoint::kNoCheckpoint},
        {"c", "r1", checkpoint::kNoCheckpoint},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(server().restore_checkpoint(c.chat, c.message).error(), c.text) << c.chat << " " << c.message;
    }
    // A running turn is refused before anything; an idle agent is retired even when refused.
    start_agent("c", /*idle=*/false);
    EXPECT_EQ(server().restore_checkpoint("c", "u1").error(), kTurnRunning);
    EXPECT_TRUE(registered("c"));
    start_agent("plain", /*idle=*/true);
    EXPECT_EQ(server().restore_checkpoint("plain", "p1").error(), kNoProject);
    EXPECT_FALSE(registered("plain"));
    EXPECT_EQ(refs(), before);
    EXPECT_EQ(read_file(top_ / "a.txt"), "agent\n");
    EXPECT_EQ(ids("c"), (std::vector<std::string>{"u1", "r1", "u2", "r2"}));
    EXPECT_EQ(store().find_thread("c")->sessionId, "session");
}

// A turn being started holds the chat's start claim; the restore takes the same claim, so a
// message sent meanwhile finds the chat starting.
TEST_F(CheckpointServer, AStartUnderWayRefusesTheRestore) {
    namespace runner = orchestration::turn::runner;
    server().take_turn_checkpoint("c", "u1");
    write_file(top_ / "a.txt", "agent\n");
    {
        MV_ASSERT_OK_AND_ASSIGN(const runner::StartClaim claim, runner::claim_start(server().turns, "c"));
        EXPECT_EQ(server().restore_checkpoint("c", "u1").error(), kTurnRunning);
    }
    EXPECT_EQ(read_file(top_ / "a.txt"), "agent\n");
    EXPECT_EQ(ids("c"), (std::vector<std::string>{"u1", "r1", "u2", "r2"}));
    MV_ASSERT_OK(server().restore_checkpoint("c", "u1"));
    EXPECT_FALSE(runner::is_starting(server().turns, "c"));
    EXPECT_EQ(read_file(top_ / "a.txt"), "first\n");
}

TEST_F(CheckpointServer, RestoreBackToTheFirstMessage) {
    EXPECT_EQ(server().checkpoints("plain"), std::vector<std::string>{});
    EXPECT_EQ(server().checkpoints("nope"), std::vector<std::string>{});
    server().take_turn_checkpoint("c", "u1");
    write_file(top_ / "a.txt", "turn one\n");
    ASSERT_TRUE(checkpoint::snapshot_turn_end(top_, "c", "u1", {"r1"}));
    server().take_turn_checkpoint("c", "u2");
    write_file(top_ / "a.txt", "turn two\n");
    write_file(top_ / "b.txt", "new in two\n");
    ASSERT_TRUE(checkpoint::snapshot_turn_end(top_, "c", "u2", {"r2"}));
    EXPECT_EQ(server().checkpoints("c"), (std::vector<std::string>{"u1", "u2"}));

    MV_ASSERT_OK_AND_ASSIGN(const types::Thread chat, server().restore_checkpoint("c", "u2"));
    EXPECT_EQ(chat.messages.size(), 2u);
    EXPECT_FALSE(chat.sessionId);
    EXPECT_EQ(ids("c"), (std::vector<std::string>{"u1", "r1"}));
    EXPECT_EQ(read_file(top_ / "a.txt"), "turn one\n");
    EXPECT_FALSE(fs::exists(top_ / "b.txt"));
    EXPECT_EQ(refs(), (std::vector<std::string>{"refs/morvellan/checkpoints/c/u1", "refs/morvellan/turn-ends/c/r1"}));

    MV_ASSERT_OK_AND_ASSIGN(const types::Thread empty, server().restore_checkpoint("c", "u1"));
    EXPECT_TRUE(empty.messages.empty());
    EXPECT_EQ(read_file(top_ / "a.txt"), "first\n");
    EXPECT_EQ(refs(), std::vector<std::string>{});
    EXPECT_EQ(git({"status", "--porcelain"}), "");
}

TEST_F(CheckpointServer, ClearingOrDeletingAChatTakesItsRefs) {
    auto take = [&] {
        server().take_turn_checkpoint("c", "u1");
        ASSERT_TRUE(checkpoint::snapshot_turn_end(top_, "c", "u1", {"r1", "r9"}));
        server().take_turn_checkpoint("c", "u2");
        server().take_turn_checkpoint("plain", "p1");
        ASSERT_EQ(refs().size(), 4u);
    };
    take();
    MV_ASSERT_OK(threads::ops::clear_thread(server(), "c"));
    EXPECT_EQ(refs(), std::vector<std::string>{});
    take();
    threads::ops::delete_thread(server(), "c");
    EXPECT_EQ(refs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace morvellan_server::orchestration::changes::restore
