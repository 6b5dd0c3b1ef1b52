#include "commands/git.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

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
using command_table::CommandTable;
using command_table::ManagedState;
using morvellan_test::ScopedEnv;
using morvellan_test::test_git;
using morvellan_test::write_file;

class GitCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = quiet_server();
        MV_ASSERT_OK(created);
        server_ = *created;
        state_->manage(server_);
        MV_ASSERT_OK(register_git_commands(table_));
        top_ = morvellan_test::test_dir() / "repo";
        ASSERT_EQ(test_git(morvellan_test::test_dir(), {"init", "-q", "-b", "main", top_.string()}).code, 0);
        write_file(top_ / "a.txt", "first\n");
        ASSERT_EQ(test_git(top_, {"add", "-A"}).code, 0);
        ASSERT_EQ(test_git(top_, {"commit", "-q", "-m", "c"}).code, 0);
        auto added = ms::threads::ops::add_project(*server_, top_.string());
        MV_ASSERT_OK(added);
        ms::types::Thread chat = morvellan_test::chat("c", 1000, 0, added->id);
        ms::types::Message user = morvellan_test::chat_message("u1", "ask");
        user.role = ms::types::Role::User;
        chat.messages = {user, morvellan_test::chat_message("r1", "did")};
        MV_ASSERT_OK(server_->store->insert_threads({chat, morvellan_test::chat("plain", 1000, 1, std::nullopt)}));
    }
    Answer call(const std::string& command, const std::string& args) {
        return call_at_once(table_, command, args, state_);
    }

    ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
    ScopedEnv author_{"GIT_AUTHOR_NAME", "Test"}, committer_{"GIT_COMMITTER_NAME", "Test"};
    ScopedEnv author_mail_{"GIT_AUTHOR_EMAIL", "t@example.com"},
        committer_mail_{"GIT_COMMITTER_EMAIL", "t@example.com"};
    std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
    std::shared_ptr<ms::Server> server_;
    CommandTable table_;
    fs::path top_;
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

}  // namespace
}  // namespace morvellan::commands
