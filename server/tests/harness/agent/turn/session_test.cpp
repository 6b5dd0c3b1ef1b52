// The session file's own rules: what a save writes and where, what a failed save leaves, and the
// folder of saved outputs beside the file.
#include "harness/agent/turn/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness/agent/turn/agent_turn.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"

namespace morvellan_server::harness::agent::turn {
namespace {

namespace fs = std::filesystem;
using morvellan_test::test_dir;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(ApiSessionFile, ASaveLoadsBackAsItWasKept) {
    AgentTurn turn;
    turn.request.model = "gpt-\xc3\xa9";
    turn.session_file = test_dir() / "deep" / "api-sessions" / "s.json";
    turn.last_prompt_size = 1234;
    turn.conversation = {json::Value{{"role", "user"}, {"content", "a\nb \"q\""}}, json::Value(5),
                         json::Value{{"role", "assistant"}, {"tool_calls", json::Value::array()}}};
    MV_ASSERT_OK(save_session(turn));
    EXPECT_EQ(morvellan_test::read_file(turn.session_file),
              R"({"context":1234,"messages":[{"content":"a\nb \"q\"","role":"user"},5,)"
              R"({"role":"assistant","tool_calls":[]}],"model":"gpt-é"})");
    EXPECT_EQ(mode_of(turn.session_file), 0600u);
    EXPECT_EQ(mode_of(turn.session_file.parent_path()), 0700u);
    EXPECT_EQ(mode_of(turn.session_file.parent_path().parent_path()), 0700u);
    const LoadedSession loaded = load_session(turn.session_file);
    EXPECT_TRUE(loaded.found);
    EXPECT_EQ(loaded.conversation, turn.conversation);
    EXPECT_EQ(loaded.last_prompt_size, 1234u);
    // Only the file is left: no temporary beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(turn.session_file.parent_path()), fs::directory_iterator()), 1);
}

TEST(ApiSessionFile, AFailedSaveKeepsTheOldFileAndGivesTheWritesText) {
    AgentTurn turn;
    turn.session_file = test_dir() / "sessions" / "s.json";
    turn.conversation = {json::Value(1)};
    MV_ASSERT_OK(save_session(turn));
    const std::string before = morvellan_test::read_file(turn.session_file);
    // A folder in the file's place cannot be renamed over.
    AgentTurn blocked = std::move(turn);
    blocked.session_file = test_dir() / "sessions" / "d.json";
    fs::create_directories(blocked.session_file / "inside");
    const Status saved = save_session(blocked);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
    EXPECT_EQ(morvellan_test::read_file(test_dir() / "sessions" / "s.json"), before);
    // A save into a folder that is a file fails too.
    std::ofstream(test_dir() / "plain") << "x";
    blocked.session_file = test_dir() / "plain" / "s.json";
    EXPECT_FALSE(save_session(blocked));
}

TEST(ApiSessionFile, TheOutputsFolderIsOwnerOnlyBesideTheFile) {
    AgentTurn turn;
    turn.session_file = test_dir() / "api-sessions" / "s-9.json";
    MV_ASSERT_OK_AND_ASSIGN(const fs::path folder, session_outputs_folder(turn));
    EXPECT_EQ(folder, test_dir() / "api-sessions" / "s-9");
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder.parent_path()), 0700u);
    // Kept as it is the next time.
    MV_EXPECT_OK(session_outputs_folder(turn));
}

TEST(ApiSessionFile, AFilePastTheCapIsFoundAndNotRead) {
    // Sparse: it takes no room, and a reader that tried to hold it would need 2 GiB.
    const fs::path file = test_dir() / "huge.json";
    std::ofstream(file) << R"({"messages":[1]})";
    fs::resize_file(file, kSessionFileCap + 1);
    const LoadedSession loaded = load_session(file);
    EXPECT_TRUE(loaded.found);
    EXPECT_TRUE(loaded.conversation.empty());
    EXPECT_EQ(loaded.last_prompt_size, 0u);
}

TEST(ApiSessionFile, ALinkToAValidFileIsNoFile) {
    AgentTurn turn;
    turn.session_file = test_dir() / "real.json";
    turn.conversation = {json::Value(1)};
    MV_ASSERT_OK(save_session(turn));
    fs::create_symlink(turn.session_file, test_dir() / "link.json");
    EXPECT_TRUE(load_session(turn.session_file).found);
    const LoadedSession through = load_session(test_dir() / "link.json");
    EXPECT_FALSE(through.found);
    EXPECT_TRUE(through.conversation.empty());
}

}  // namespace
}  // namespace morvellan_server::harness::agent::turn
