#include "commands/agents.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "commands/command_server.h"
#include "json/codec.h"
#include "persistence/store/store_fixture.h"
#include "server.h"
#include "support/result_assert.h"

namespace morvellan::commands {
namespace {

namespace ms = morvellan_server;
using command_table::Answer;
using command_table::CommandTable;
using command_table::ManagedState;

// A real server on the test's HOME behind the real table with the agent bodies set; the events
// it publishes are kept as JSON texts.
class AgentCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = quiet_server([this](ms::events::AgentEventPayload payload) {
            std::lock_guard lock(lock_);
            events_.push_back(payload.threadId + " " + ms::json::to_text(payload.event));
        });
        MV_ASSERT_OK(created);
        server_ = *created;
        state_->manage(server_);
        MV_ASSERT_OK(register_agent_commands(table_));
        MV_ASSERT_OK(server_->store->insert_threads({morvellan_test::chat("c", 1000, 1)}));
    }
    void TearDown() override { server_.reset(); }

    Answer call(const std::string& args) { return call_at_once(table_, "set_thread_role", args, state_); }
    std::vector<std::string> events() {
        std::lock_guard lock(lock_);
        return events_;
    }

    std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
    std::shared_ptr<ms::Server> server_;
    CommandTable table_;
    std::mutex lock_;
    std::vector<std::string> events_;
};

TEST_F(AgentCommands, SetThreadRole) {
    struct Row {
        std::string args;
        bool resolved;
        std::string json;  // the answer
        std::optional<std::string> role;
        std::vector<std::string> events;  // all so far
    };
    const std::string reviewer = R"(c {"type":"roleChanged","role":"reviewer"})";
    const std::string cleared = R"(c {"type":"roleChanged","role":null})";
    const std::vector<Row> rows = {
        {R"({"id":"c","role":"reviewer"})", true, "null", "reviewer", {reviewer}},
        {R"({"id":"c","role":"reviewer"})", true, "null", "reviewer", {reviewer}},
        {R"({"id":"c","role":null})", true, "null", std::nullopt, {reviewer, cleared}},
        {R"({"id":"c"})", true, "null", std::nullopt, {reviewer, cleared}},
        {R"({"id":"nope","role":"reviewer"})", true, "null", std::nullopt, {reviewer, cleared}},
        {R"({"id":"c","role":7})",
         false,
         R"("invalid args `role` for command `set_thread_role`: )",
         std::nullopt,
         {reviewer, cleared}},
        {R"({"role":"x"})",
         false,
         R"("invalid args `id` for command `set_thread_role`: )",
         std::nullopt,
         {reviewer, cleared}},
    };
    for (const Row& row : rows) {
        const Answer a = call(row.args);
        EXPECT_EQ(a.resolved, row.resolved) << row.args;
        if (row.resolved)
            EXPECT_EQ(a.json, row.json) << row.args;
        else
            EXPECT_TRUE(a.json.starts_with(row.json)) << row.args << ": " << a.json;
        EXPECT_EQ(server_->store->find_thread("c")->role, row.role) << row.args;
        EXPECT_EQ(events(), row.events) << row.args;
    }
    EXPECT_TRUE(server_->store->find_thread("c")->role_pending);
    EXPECT_EQ(server_->store->find_thread("nope"), std::nullopt);
}

}  // namespace
}  // namespace morvellan::commands
