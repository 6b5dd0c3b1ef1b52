#include "commands/chats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "commands/command_server.h"
#include "persistence/store/store.h"
#include "persistence/store/store_fixture.h"
#include "server.h"
#include "support/result_assert.h"

namespace morvellan::commands {
namespace {

namespace fs = std::filesystem;
using command_table::Answer;
using command_table::AppHandle;
using command_table::Arm;
using command_table::CommandTable;
using command_table::make_call;
using command_table::ManagedState;
using command_table::quoted;
using morvellan_server::Server;

// A real server on the test's HOME behind the real table with the chat bodies set.
class ThreadCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = quiet_server();
        MV_ASSERT_OK(created);
        server_ = *created;
        state_->manage(server_);
        MV_ASSERT_OK(register_chat_commands(table_));
        morvellan_server::types::Thread chat = morvellan_test::chat("c", 1000, 1);
        chat.compactWindow = 5000;
        MV_ASSERT_OK(server_->store->insert_threads({chat}));
    }

    // Inline: answered on the calling thread before the dispatcher returns.
    Answer call(const std::string& args, std::shared_ptr<ManagedState> state) {
        return call_at_once(table_, "set_thread_compact_window", args, std::move(state));
    }
    Answer call(const std::string& args) { return call(args, state_); }
    std::optional<std::uint64_t> stored() { return server_->store->find_thread("c")->compactWindow; }

    std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
    std::shared_ptr<Server> server_;
    CommandTable table_;
};

TEST_F(ThreadCommands, CompactWindowBadArgumentsNeverReachTheChat) {
    EXPECT_EQ(table_.arm_of("set_thread_compact_window"), Arm::Inline);
    const std::string invalid = "invalid args `window` for command `set_thread_compact_window`: ";
    struct Row {
        std::string args;
        std::string starts;  // of the rejection's text
    };
    const Row rows[] = {
        {R"({"id":"c","window":-1})", invalid},
        {R"({"id":"c","window":1.5})", invalid},
        {R"({"id":"c","window":"80"})", invalid},
        {R"({"id":"c","window":18446744073709551616})", invalid},
        {R"({"window":7})",
         "invalid args `id` for command `set_thread_compact_window`: command "
         "set_thread_compact_window missing required key id"},
        {R"({"id":"nope","window":7})", "Chat not found"},
    };
    for (const Row& row : rows) {
        const Answer a = call(row.args);
        EXPECT_FALSE(a.resolved) << row.args;
        auto text = nlohmann::json::parse(a.json).get<std::string>();
        EXPECT_TRUE(text.starts_with(row.starts)) << row.args << ": " << text;
        EXPECT_EQ(stored(), 5000u) << row.args;
    }
    const Answer unmanaged = call(R"({"id":"c","window":7})", std::make_shared<ManagedState>());
    EXPECT_EQ(unmanaged.json, quoted("state not managed for field `server` on command `set_thread_compact_window`. "
                                     "You must call `.manage()` before using this command"));
    EXPECT_EQ(stored(), 5000u);
}

TEST_F(ThreadCommands, CompactWindowStoresAndAbsentOrNullClears) {
    struct Row {
        std::string args;
        std::optional<std::uint64_t> stored;
    };
    const Row rows[] = {
        {R"({"id":"c","window":64000})", 64000u},
        {R"({"id":"c","window":18446744073709551615})", 18446744073709551615u},
        {R"({"id":"c","window":null})", std::nullopt},
        {R"({"id":"c","window":1})", 1u},
        {R"({"id":"c"})", std::nullopt},
    };
    for (const Row& row : rows) {
        const Answer a = call(row.args);
        EXPECT_TRUE(a.resolved) << row.args << ": " << a.json;
        EXPECT_EQ(a.json, "null");
        EXPECT_EQ(stored(), row.stored) << row.args;
    }
}

}  // namespace
}  // namespace morvellan::commands
