#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "persistence/store/store_fixture.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "threads/ops.h"
#include "threads/ops/ops_fixture.h"
#include "types/agent_kind.h"
#include "types/thread.h"

namespace morvellan_server::threads::ops {
namespace {

namespace fs = std::filesystem;
using morvellan_test::chat;

using Ops = morvellan_test::OpsTest;

TEST_F(Ops, OnlyAPlainSessionIdRemovesFiles) {
    const fs::path sessions = morvellan_test::test_dir() / "data" / "api-sessions";
    fs::create_directories(sessions / "abc" / "inner");
    fs::create_directories(sessions / ".h");
    { std::ofstream(sessions / "abc.json") << "{}"; }
    { std::ofstream(sessions / ".h.json") << "{}"; }
    { std::ofstream(sessions / "a\\b.json") << "{}"; }
    { std::ofstream(sessions / ".json") << "{}"; }
    { std::ofstream(morvellan_test::test_dir() / "data" / "x.json") << "sentinel"; }
    { std::ofstream(sessions / "sentinel") << "stay"; }
    std::vector<types::Thread> chats;
    for (const std::string& session :
         std::vector<std::string>{"abc", "../x", "a\\b", ".h", "", std::string("a\0b", 3)}) {
        types::Thread t = chat("c" + std::to_string(chats.size()));
        t.agent = types::AgentKind::Api;
        t.sessionId = session;
        chats.push_back(t);
    }
    types::Thread claude = chat("claude");
    claude.sessionId = "abc";
    MV_ASSERT_OK(store().insert_threads(chats));
    MV_ASSERT_OK(store().insert_threads({claude}));
    remove_api_session_files(store(), sessions, "claude");
    EXPECT_TRUE(fs::exists(sessions / "abc.json"));
    for (const auto& t : chats) remove_api_session_files(store(), sessions, t.id);
    EXPECT_FALSE(fs::exists(sessions / "abc.json"));
    EXPECT_FALSE(fs::exists(sessions / "abc"));
    for (const char* stays : {".h.json", ".h", "a\\b.json", ".json", "sentinel", "../x.json"}) {
        EXPECT_TRUE(fs::exists(sessions / stays)) << stays;
    }
}

}  // namespace
}  // namespace morvellan_server::threads::ops
