#include "commands/git.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "commands/command_server.h"
#include "orchestration/changes/checkpoint.h"
#include "persistence/store/store_fixture.h"
#include "server.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "system/helpers.h"
#include "threads/ops.h"
#include "workspace/git/git_fixture.h"

namespace morvellan::commands {
namespace {

namespace fs = std::filesystem;
namespace ms = morvellan_server;
using command_table::Answer;
using morvellan_test::ScopedEnv;
using morvellan_test::test_git;
using morvellan_test::write_file;

class GitCommands : public CommandGroupTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(serve(register_git_commands));
        top_ = morvellan_test::test_dir() / "repo";
        ASSERT_EQ(test_git(morvellan_test::test_dir(), {"init", "-q", "-b", "main", top_.string()}).code, 0);
        write_file(top_ / "a.txt", "first\n");
        ASSERT_EQ(test_git(top_, {"add", "-A"}).code, 0);
        ASSERT_EQ(test_git(top_, {"commit", "-q", "-m", "c"}).code, 0);
        auto added = ms::threads::ops::add_project(*server_, top_.string());
        MV_ASSERT_OK(added);
        project_ = added->id;
        ms::types::Thread chat = morvellan_test::chat("c", 1000, 0, added->id);
        ms::types::Message user = morvellan_test::chat_message("u1", "ask");
        user.role = ms::types::Role::User;
        chat.messages = {user, morvellan_test::chat_message("r1", "did")};
        MV_ASSERT_OK(server_->store->insert_threads({chat, morvellan_test::chat("plain", 1000, 1, std::nullopt)}));
    }
    Answer call(const std::string& command, const std::string& args) {
        return call_at_once(table_, command, args, state_);
    }
    void git_ok_commit(const std::string& path) {
        ASSERT_EQ(test_git(top_, {"add", "--", path}).code, 0);
        ASSERT_EQ(test_git(top_, {"commit", "-q", "-m", path}).code, 0);
    }

    ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
    ScopedEnv author_{"GIT_AUTHOR_NAME", "Test"}, committer_{"GIT_COMMITTER_NAME", "Test"};
    ScopedEnv author_mail_{"GIT_AUTHOR_EMAIL", "t@example.com"},
        committer_mail_{"GIT_COMMITTER_EMAIL", "t@example.com"};
    fs::path top_;
    std::string project_;
};

TEST_F(GitCommands, CheckpointsAndRestoreThroughTheTable) {
    server_->take_turn_checkpoint("c", "u1");
    write_file(top_ / "a.txt", "agent\n");
    struct Row {
        std::string command;
        std::string args;
        bool resolved;
        std::string json;  // the answer, or the start of it
    };
    const Row rows[] = {
        {"checkpoints", R"({"threadId":"c"})", true, R"(["u1"])"},
        {"checkpoints", R"({"threadId":"plain"})", true, "[]"},
        {"checkpoints", R"({"threadId":"nope"})", true, "[]"},
        {"checkpoints", R"({"threadId":"a/b"})", true, "[]"},
        {"checkpoints", R"({})", false, "\"invalid args `threadId` for command `checkpoints`: "},
        {"restore_checkpoint", R"({"threadId":"c","messageId":"r1"})", false,
         "\"This message has no checkpoint to restore\""},
        {"restore_checkpoint", R"({"threadId":"c","messageId":"../x"})", false, "\"Message not found\""},
        {"restore_checkpoint", R"({"threadId":"plain","messageId":"plain-m0"})", false,
         "\"Only project tasks have checkpoints\""},
        {"restore_checkpoint", R"({"threadId":"c"})", false,
         "\"invalid args `messageId` for command `restore_checkpoint`: "},
    };
    for (const Row& row : rows) {
        const Answer a = call(row.command, row.args);
        EXPECT_EQ(a.resolved, row.resolved) << row.command << " " << row.args << ": " << a.json;
        EXPECT_TRUE(a.json.starts_with(row.json)) << row.command << " " << row.args << ": " << a.json;
    }
    EXPECT_EQ(morvellan_test::read_file(top_ / "a.txt"), "agent\n");

    const Answer restored = call("restore_checkpoint", R"({"threadId":"c","messageId":"u1"})");
    ASSERT_TRUE(restored.resolved) << restored.json;
    const auto chat = nlohmann::json::parse(restored.json);
    EXPECT_EQ(chat["id"], "c");
    EXPECT_EQ(chat["messages"], nlohmann::json::array());
    EXPECT_EQ(morvellan_test::read_file(top_ / "a.txt"), "first\n");
    EXPECT_EQ(call("checkpoints", R"({"threadId":"c"})").json, "[]");
}

std::string project_args(const std::string& project, nlohmann::json more = nlohmann::json::object()) {
    more["projectId"] = project;
    return more.dump();
}

TEST_F(GitCommands, BranchChangesDiffAcceptAndRevertByLiteralPathsInsideTheProject) {
    const fs::path plain = morvellan_test::test_dir() / "plain";
    fs::create_directories(plain);
    auto plain_project = ms::threads::ops::add_project(*server_, plain.string());
    MV_ASSERT_OK(plain_project);
    EXPECT_EQ(call_awaited(table_, "git_branch", project_args(project_), state_).json, R"("main")");
    EXPECT_EQ(call_awaited(table_, "git_branch", project_args(plain_project->id), state_).json, "null");
    EXPECT_EQ(call_awaited(table_, "git_changes", project_args(plain_project->id), state_).json, "[]");

    // Files whose names are pathspec magic, and one whose name is not UTF-8.
    write_file(top_ / "a.txt", "first\nsecond\n");
    write_file(top_ / "*", "star\n");
    write_file(top_ / ":(top)x", "magic\n");
    write_file(top_ / "x", "plain x\n");
    write_file(top_ / "\xff.txt", "ff\n");
    const Answer changes = call_awaited(table_, "git_changes", project_args(project_), state_);
    ASSERT_TRUE(changes.resolved) << changes.json;
    std::vector<std::string> listed;
    for (const auto& change : nlohmann::json::parse(changes.json)) listed.push_back(change["path"]);
    EXPECT_EQ(listed, (std::vector<std::string>{"*", ":(top)x", "a.txt", "x", "\xef\xbf\xbd.txt"}));
    const Answer diff = call_awaited(table_, "git_file_diff", project_args(project_, {{"path", "*"}}), state_);
    ASSERT_TRUE(diff.resolved) << diff.json;
    EXPECT_NE(diff.json.find("+star"), std::string::npos) << diff.json;
    EXPECT_EQ(diff.json.find("magic"), std::string::npos) << diff.json;

    // "*" stages that one file; ":(top)x", untracked, is deleted alone.
    EXPECT_EQ(call("accept_file", project_args(project_, {{"path", "*"}})).json, "null");
    EXPECT_EQ(test_git(top_, {"diff", "--cached", "--name-only"}).out, "*\n");
    EXPECT_EQ(call("accept_file", project_args(project_, {{"path", "a.txt"}})).json, "null");
    EXPECT_EQ(test_git(top_, {"show", ":a.txt"}).out, "first\nsecond\n");
    EXPECT_EQ(call("revert_file", project_args(project_, {{"path", ":(top)x"}})).json, "null");
    EXPECT_FALSE(fs::exists(top_ / ":(top)x"));
    EXPECT_TRUE(fs::exists(top_ / "x"));
    EXPECT_EQ(call("revert_file", project_args(project_, {{"path", "a.txt"}})).json, "null");
    EXPECT_EQ(morvellan_test::read_file(top_ / "a.txt"), "first\n");
    EXPECT_EQ(test_git(top_, {"diff", "--cached", "--name-only"}).out, "*\n");

    // A subfolder project: "../x" is outside it, though git tracks x.
    git_ok_commit("x");
    fs::create_directories(top_ / "sub");
    write_file(top_ / "sub" / "s.txt", "s\n");
    auto sub = ms::threads::ops::add_project(*server_, (top_ / "sub").string());
    MV_ASSERT_OK(sub);
    write_file(top_ / "x", "changed x\n");
    for (const char* command : {"accept_file", "revert_file"}) {
        EXPECT_EQ(call(command, project_args(sub->id, {{"path", "../x"}})).json, R"("Path is outside the project")")
            << command;
    }
    EXPECT_EQ(call_awaited(table_, "git_file_diff", project_args(sub->id, {{"path", "../x"}}), state_).json,
              R"("Path is outside the project")");
    EXPECT_EQ(morvellan_test::read_file(top_ / "x"), "changed x\n");
    EXPECT_EQ(test_git(top_, {"diff", "--cached", "--name-only"}).out, "");

    for (const char* command :
         {"git_branch", "git_changes", "git_file_diff", "accept_file", "revert_file", "turn_files", "turn_file_diff"}) {
        const Answer a =
            call_awaited(table_, command,
                         project_args("nope", {{"path", "a.txt"}, {"paths", {"a.txt"}}, {"turn", {"0", "1"}}}), state_);
        EXPECT_EQ(a.json, R"("unknown project nope")") << command;
    }
}

TEST_F(GitCommands, TurnFilesAndTheTurnsDiffTakeBothFormsOfTheTurn) {
    auto before = ms::orchestration::changes::checkpoint::snapshot_worktree(top_);
    write_file(top_ / "a.txt", "first\nagent\n");
    auto after = ms::orchestration::changes::checkpoint::snapshot_worktree(top_);
    MV_ASSERT_OK(before);
    MV_ASSERT_OK(after);
    const std::string want = R"([{"path":"a.txt","additions":1,"deletions":0,"state":"uncommitted"}])";
    for (const nlohmann::json& turn :
         {nlohmann::json{{"before", *before}, {"after", *after}}, nlohmann::json::array({*before, *after})}) {
        SCOPED_TRACE(turn.dump());
        EXPECT_EQ(
            call_awaited(table_, "turn_files", project_args(project_, {{"turn", turn}, {"paths", {"a.txt"}}}), state_)
                .json,
            want);
        const Answer diff =
            call_awaited(table_, "turn_file_diff", project_args(project_, {{"turn", turn}, {"path", "a.txt"}}), state_);
        EXPECT_TRUE(diff.resolved && diff.json.ends_with(R"(\n first\n+agent")")) << diff.json;
    }
    const fs::path made = morvellan_test::test_dir() / "made";
    const Answer refused = call_awaited(
        table_, "turn_files",
        project_args(project_, {{"turn", {"--output=" + made.string(), *after}}, {"paths", {"a.txt"}}}), state_);
    EXPECT_EQ(refused.json, command_table::quoted("Not a tree id: --output=" + made.string()));
    EXPECT_FALSE(fs::exists(made));
    const Answer malformed =
        call_awaited(table_, "turn_files", project_args(project_, {{"turn", {*before}}, {"paths", {"a.txt"}}}), state_);
    EXPECT_TRUE(malformed.json.starts_with(R"("invalid args `turn` for command `turn_files`: )")) << malformed.json;
}

// Readers never take the index lock that a staging holds.
TEST_F(GitCommands, EightChangeListsAndEightTurnFilesWhileAcceptStages) {
    for (int i = 0; i < 50; ++i) write_file(top_ / ("f" + std::to_string(i) + ".txt"), std::to_string(i) + "\n");
    auto before = ms::orchestration::changes::checkpoint::snapshot_worktree(top_);
    write_file(top_ / "a.txt", "changed\n");
    auto after = ms::orchestration::changes::checkpoint::snapshot_worktree(top_);
    MV_ASSERT_OK(before);
    MV_ASSERT_OK(after);
    command_table::Answers answers;
    const command_table::AppHandle app(state_);
    const std::string changes_args = project_args(project_);
    const std::string turn_args = project_args(project_, {{"turn", {*before, *after}}, {"paths", {"a.txt", "f1.txt"}}});
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(
            table_.invoke_handler(command_table::make_call("git_changes", changes_args, app, answers.resolver())));
        ASSERT_TRUE(table_.invoke_handler(command_table::make_call("turn_files", turn_args, app, answers.resolver())));
    }
    std::vector<std::string> staged;
    for (int i = 0; i < 50; ++i) {
        write_file(top_ / ("f" + std::to_string(i) + ".txt"), "staged " + std::to_string(i) + "\n");
        staged.push_back(
            call("accept_file", project_args(project_, {{"path", "f" + std::to_string(i) + ".txt"}})).json);
    }
    ASSERT_TRUE(answers.wait_for(16));
    EXPECT_EQ(staged, std::vector<std::string>(50, "null"));
    for (const auto& got : answers.all()) EXPECT_TRUE(got.answer.resolved) << got.answer.json;
}

}  // namespace
}  // namespace morvellan::commands
