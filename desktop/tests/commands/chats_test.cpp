#include "commands/chats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "commands/command_server.h"
#include "persistence/store/store.h"
#include "persistence/store/store_fixture.h"
#include "server.h"
#include "settings/settings.h"
#include "support/result_assert.h"
#include "threads/ops.h"
#include "threads/ops/ops_fixture.h"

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
using Json = nlohmann::json;
namespace ops = morvellan_server::threads::ops;

// A real server on the test's HOME behind the real table with the chat bodies set; stand-in
// agents and the chat log come from the server's own operations fixture.
class ChatCommands : public morvellan_test::OpsTest {
protected:
    void SetUp() override {
        OpsTest::SetUp();
        state_->manage(server_);
        MV_ASSERT_OK(register_chat_commands(table_));
        morvellan_server::types::Thread chat = morvellan_test::chat("c", 1000, 1);
        chat.compactWindow = 5000;
        MV_ASSERT_OK(server_->store->insert_threads({chat}));
    }

    // Inline and immediate: answered on the calling thread before the dispatcher returns.
    Answer call(const std::string& args, std::shared_ptr<ManagedState> state) {
        return call_at_once(table_, "set_thread_compact_window", args, std::move(state));
    }
    Answer call(const std::string& args) { return call(args, state_); }
    Answer now(const std::string& command, const std::string& args) {
        return call_at_once(table_, command, args, state_);
    }
    // A task: answered from the pool, once.
    Answer task(const std::string& command, const std::string& args) {
        command_table::Answers answers;
        EXPECT_TRUE(table_.invoke_handler(make_call(command, args, AppHandle(state_), answers.resolver())));
        EXPECT_TRUE(answers.wait_for(1)) << command;
        const auto got = answers.all();
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? Answer{} : got[0].answer;
    }
    std::optional<std::uint64_t> stored() { return server_->store->find_thread("c")->compactWindow; }
    static std::string text_of(const Answer& a) { return nlohmann::json::parse(a.json).get<std::string>(); }

    std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
    CommandTable table_;
};

TEST_F(ChatCommands, CompactWindowBadArgumentsNeverReachTheChat) {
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

TEST_F(ChatCommands, CompactWindowStoresAndAbsentOrNullClears) {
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

TEST_F(ChatCommands, CompactWindowAtItsCurrentValueLeavesTheAgentAndTheLogAlone) {
    morvellan_test::TestAgent& agent = start_agent("c", true);
    const Answer same = call(R"({"id":"c","window":5000})");
    EXPECT_EQ(same.json, "null");
    EXPECT_TRUE(registered("c"));
    EXPECT_EQ(call(R"({"id":"c","window":null})").json, "null");
    EXPECT_TRUE(agent.wait_exited());
    EXPECT_FALSE(registered("c"));
    EXPECT_EQ(chat_log("c"), std::vector<std::string>{"compact window None"});
}

TEST_F(ChatCommands, ForkCopiesUpToTheMessageUnderNewIds) {
    EXPECT_EQ(table_.arm_of("fork_thread"), Arm::Task);
    MV_ASSERT_OK(server_->store->insert_threads({morvellan_test::chat("s", 2000, 3)}));
    const Json source = Json::parse(now("get_thread", R"({"id":"s"})").json);
    struct Row {
        std::string message;
        std::size_t kept;
    };
    for (const Row& row : {Row{"s-m0", 1}, Row{"s-m2", 3}}) {
        const Answer a = task("fork_thread", R"({"threadId":"s","messageId":")" + row.message + R"("})");
        ASSERT_TRUE(a.resolved) << a.json;
        const Json fork = Json::parse(a.json);
        EXPECT_EQ(fork["title"], "Chat s (fork)");
        ASSERT_EQ(fork["messages"].size(), row.kept) << row.message;
        std::set<std::string> ids;
        for (std::size_t i = 0; i < row.kept; ++i) {
            EXPECT_EQ(fork["messages"][i]["text"], source["messages"][i]["text"]);
            ids.insert(fork["messages"][i]["id"].get<std::string>());
        }
        for (const auto& m : source["messages"]) EXPECT_FALSE(ids.contains(m["id"].get<std::string>()));
        EXPECT_EQ(ids.size(), row.kept);
        EXPECT_NE(fork["id"], "s");
        EXPECT_EQ(Json::parse(now("get_thread", R"({"id":")" + fork["id"].get<std::string>() + R"("})").json), fork);
        EXPECT_EQ(chat_log(fork["id"]), std::vector<std::string>{"forked from s at message " + row.message});
    }
    EXPECT_EQ(Json::parse(now("get_thread", R"({"id":"s"})").json), source);

    const struct {
        std::string args, text;
    } refused[] = {
        {R"({"threadId":"none","messageId":"s-m0"})", "Chat not found"},
        {R"({"threadId":"s","messageId":"c-m0"})", "Message not found"},
        {R"({"threadId":"s","messageId":7})",
         "invalid args `messageId` for command `fork_thread`: invalid type: integer `7`, expected a string"},
    };
    for (const auto& row : refused) {
        const Answer a = task("fork_thread", row.args);
        EXPECT_FALSE(a.resolved) << row.args;
        EXPECT_EQ(text_of(a), row.text) << row.args;
    }
    EXPECT_EQ(ops::list_threads(*server_).size(), 4u);
}

TEST_F(ChatCommands, PinAndFavouriteRefusalsAndUnpinningAnUnknownChat) {
    MV_ASSERT_OK(server_->store->insert_threads({morvellan_test::chat("loose", 2000, 0, std::nullopt)}));
    const struct {
        std::string command, args, answer;
        bool resolved;
    } rows[] = {
        {"set_thread_pinned", R"({"id":"loose","pinned":true})", quoted("Only tasks in a project can be pinned"),
         false},
        {"set_thread_pinned", R"({"id":"loose","pinned":false})", "null", true},
        {"set_thread_pinned", R"({"id":"none","pinned":true})", quoted("Chat not found"), false},
        {"set_thread_pinned", R"({"id":"none","pinned":false})", "null", true},
        {"set_thread_pinned", R"({"id":"c","pinned":"yes"})",
         quoted("invalid args `pinned` for command `set_thread_pinned`: invalid type: string \"yes\", expected a "
                "boolean"),
         false},
        {"set_thread_favorite", R"({"id":"none","favorite":true})", quoted("Chat not found"), false},
        {"set_thread_favorite", R"({"id":"none","favorite":false})", quoted("Chat not found"), false},
        {"set_thread_pinned", R"({"id":"c","pinned":true})", "null", true},
        {"set_thread_favorite", R"({"id":"loose","favorite":true})", "null", true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(table_.arm_of(row.command), Arm::Task);
        const Answer a = task(row.command, row.args);
        EXPECT_EQ(a.resolved, row.resolved) << row.args;
        EXPECT_EQ(a.json, row.answer) << row.args;
    }
    EXPECT_TRUE(server_->store->find_thread("c")->pinned);
    EXPECT_FALSE(server_->store->find_thread("loose")->pinned);
    EXPECT_TRUE(server_->store->find_thread("loose")->favorite);
    EXPECT_FALSE(server_->store->find_thread("none"));
}

TEST_F(ChatCommands, ReorderGivesPositionsAndAFolderOrNone) {
    EXPECT_EQ(table_.arm_of("reorder_threads"), Arm::Immediate);
    MV_ASSERT_OK(server_->store->insert_threads({morvellan_test::chat("a", 2000), morvellan_test::chat("b", 3000)}));
    MV_ASSERT_OK(server_->store->update_settings([](morvellan_server::settings::Settings& s) {
        s.projects.push_back({"p1", "Proj", "/tmp"});
    }));
    MV_ASSERT_OK_AND_ASSIGN(auto folder, ops::create_folder(*server_, "p1", "Work"));
    const auto placed = [&](const std::string& id) {
        const auto t = server_->store->find_thread(id);
        return std::to_string(t->position) + " " + t->folderId.value_or("-");
    };
    EXPECT_EQ(now("reorder_threads", R"({"ids":["b","a"],"folderId":")" + folder.id + R"("})").json, "null");
    EXPECT_EQ(placed("b"), "0 " + folder.id);
    EXPECT_EQ(placed("a"), "1 " + folder.id);

    const std::string before = now("list_threads", "{}").json;
    const Answer unknown = now("reorder_threads", R"({"ids":["a","b"],"folderId":"nowhere"})");
    EXPECT_FALSE(unknown.resolved);
    EXPECT_EQ(text_of(unknown), "unknown folder nowhere");
    EXPECT_EQ(now("list_threads", "{}").json, before);

    for (const char* args : {R"({"ids":["a","b"],"folderId":null})", R"({"ids":["b","a"]})"}) {
        EXPECT_EQ(now("reorder_threads", args).json, "null") << args;
        EXPECT_EQ(placed("a").substr(1), " -") << args;
        EXPECT_EQ(placed("b").substr(1), " -") << args;
    }
    EXPECT_EQ(placed("b"), "0 -");
    EXPECT_EQ(placed("c"), "-1000 -");
}

TEST_F(ChatCommands, ModelOfTheSameKindRetiresTheAgentAndAnotherKindIsRefused) {
    EXPECT_EQ(table_.arm_of("set_thread_model"), Arm::Immediate);
    morvellan_server::types::Thread pending = morvellan_test::chat("imported", 2000, 2);
    pending.contextPending = true;
    MV_ASSERT_OK(server_->store->insert_threads({pending}));
    morvellan_test::TestAgent& agent = start_agent("c", true);
    const Answer other = now("set_thread_model", R"({"id":"c","agent":"codex","model":null})");
    EXPECT_EQ(other.json, quoted("The agent can't change after the conversation has started"));
    EXPECT_TRUE(registered("c"));
    EXPECT_EQ(now("set_thread_model", R"({"id":"c","agent":"claude","model":"sonnet"})").json, "null");
    EXPECT_TRUE(agent.wait_exited());
    EXPECT_EQ(server_->store->find_thread("c")->model, "sonnet");
    EXPECT_EQ(now("set_thread_model", R"({"id":"imported","agent":"codex"})").json, "null");
    EXPECT_EQ(server_->store->find_thread("imported")->agent, morvellan_server::types::AgentKind::Codex);
    EXPECT_EQ(now("set_thread_model", R"({"id":"none","agent":"claude"})").json, quoted("Chat not found"));
    EXPECT_EQ(chat_log("c"), std::vector<std::string>{"agent Claude, model sonnet"});
}

// Many writers on one chat at once: each change is applied to the latest copy, so nothing a
// reader sees is lost or stale, and the database holds what memory does.
TEST_F(ChatCommands, FiftyPinsAndFiftyFavouritesAtOnceAgreeAfterARestart) {
    command_table::Answers answers;
    for (int i = 0; i < 50; ++i) {
        const std::string flag = i % 2 == 0 ? "true" : "false";
        ASSERT_TRUE(table_.invoke_handler(make_call("set_thread_pinned", R"({"id":"c","pinned":)" + flag + "}",
                                                    AppHandle(state_), answers.resolver())));
        ASSERT_TRUE(table_.invoke_handler(make_call("set_thread_favorite", R"({"id":"c","favorite":)" + flag + "}",
                                                    AppHandle(state_), answers.resolver())));
    }
    ASSERT_TRUE(answers.wait_for(100));
    for (const auto& got : answers.all()) EXPECT_EQ(got.answer.json, "null");
    const auto memory = *server_->store->find_thread("c");

    state_ = std::make_shared<ManagedState>();
    server_.reset();
    auto again = quiet_server();
    MV_ASSERT_OK(again);
    server_ = *again;
    const auto reread = server_->store->find_thread("c");
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->pinned, memory.pinned);
    EXPECT_EQ(reread->favorite, memory.favorite);
    EXPECT_EQ(*reread, memory);
}

}  // namespace
}  // namespace morvellan::commands
