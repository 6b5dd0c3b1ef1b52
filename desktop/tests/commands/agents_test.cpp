#include "commands/agents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/watch.h"
#include "command_table/calls.h"
#include "command_table/page.h"
#include "command_table/table.h"
#include "commands/command_server.h"
#include "commands/recording_editor.h"
#include "json/codec.h"
#include "persistence/store/store_fixture.h"
#include "server.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "threads/ops.h"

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

std::string agent_text(const std::string& name, const std::string& mode = "subagent") {
    return "---\nname: " + name + "\ndescription: Looks at " + name + "\nmode: " + mode + "\n---\nDo " + name + ".\n";
}

// What a page receives on its channels, listed by channel, after `mark`'s listing has come on
// `channel`: written last, so everything the steps before sent is in by then.
std::vector<std::pair<std::uint32_t, nlohmann::json>> messages_until(command_table::Page& page, std::uint32_t channel,
                                                                     const std::string& mark) {
    std::vector<std::pair<std::uint32_t, nlohmann::json>> got;
    while (auto message = next_message(page)) {
        got.emplace_back(message->channel, nlohmann::json::parse(message->json));
        if (message->channel != channel) continue;
        for (const auto& agent : got.back().second["agents"])
            if (agent["name"] == mark) return got;
    }
    ADD_FAILURE() << "no listing named " << mark;
    return got;
}

TEST_F(AgentCommands, ListAndOpenOnlyWhatTheListingReports) {
    RecordingEditor editor;
    const std::filesystem::path global = server_->custom_agents->folder();
    morvellan_test::write_file(global / "writer.md", agent_text("writer", "primary"));
    ms::agents::reload_agents_folder(*server_->custom_agents);
    const std::filesystem::path root = morvellan_test::test_dir() / "proj";
    morvellan_test::write_file(root / ".morvellan/agents/tester.md", agent_text("tester"));
    const std::string id = ms::threads::ops::add_project(*server_, root.string())->id;
    const std::string writer = (global / "writer.md").string();
    const std::string tester = (root / ".morvellan/agents/tester.md").string();

    const Answer alone = call_awaited(table_, "list_agents", "{}", state_);
    ASSERT_TRUE(alone.resolved) << alone.json;
    EXPECT_EQ(alone.json, R"([{"name":"writer","title":null,"description":"Looks at writer","model":null,)"
                          R"("primary":true,"path":)" +
                              nlohmann::json(writer).dump() + "}]");
    const auto names = [&](const std::string& args) {
        std::vector<std::string> out;
        for (const auto& agent : nlohmann::json::parse(call_awaited(table_, "list_agents", args, state_).json))
            out.push_back(agent["name"]);
        return out;
    };
    EXPECT_EQ(names(R"({"projectId":")" + id + R"("})"), (std::vector<std::string>{"tester", "writer"}));
    EXPECT_EQ(names(R"({"projectId":"nope"})"), std::vector<std::string>{"writer"});
    EXPECT_EQ(names(R"({"projectId":null})"), std::vector<std::string>{"writer"});

    struct Row {
        nlohmann::json args;
        std::string answer;
    };
    const std::string refused = command_table::quoted("That is not an agent");
    const std::vector<Row> rows = {
        {{{"path", tester}}, refused},  // a project's agent without its project
        {{{"path", global.string()}}, refused},
        {{{"path", writer + "\n"}}, refused},
        {{{"path", (root / "README").string()}, {"projectId", id}}, refused},
        {{{"path", std::string("writer.md")}}, refused},
        {{{"path", writer}}, "null"},
        {{{"path", tester}, {"projectId", id}}, "null"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(call_awaited(table_, "open_agent", row.args.dump(), state_).json, row.answer) << row.args.dump();
    std::vector<std::string> opened = editor.wait_opened(2);
    std::sort(opened.begin(), opened.end());
    std::vector<std::string> expected = {tester, writer};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(opened, expected);
}

TEST_F(AgentCommands, CreateAgentWritesTheTemplateAndOpensIt) {
    RecordingEditor editor;
    const std::filesystem::path global = server_->custom_agents->folder();
    const Answer created = call_awaited(table_, "create_agent", R"({"name":"code-reviewer"})", state_);
    EXPECT_EQ(created.json, "null");
    EXPECT_EQ(morvellan_test::read_file(global / "code-reviewer.md"),
              "---\nname: code-reviewer\ndescription:\nmode: subagent\nmodel:\n---\n\n"
              "Instructions for the code-reviewer agent.\n");
    EXPECT_EQ(editor.wait_opened(1), std::vector<std::string>{(global / "code-reviewer.md").string()});

    const std::string rule = command_table::quoted("Use letters and digits joined by - or _, starting with a letter");
    for (const char* name : {"code reviewer", "", "-x", "x--y", "x_", "../x", "9lives"})
        EXPECT_EQ(call_awaited(table_, "create_agent", nlohmann::json{{"name", name}}.dump(), state_).json, rule)
            << name;
    morvellan_test::write_file(global / "code-reviewer.md", "mine\n");
    EXPECT_EQ(call_awaited(table_, "create_agent", R"({"name":"code-reviewer"})", state_).json,
              command_table::quoted("There is already an agent named code-reviewer"));
    EXPECT_EQ(morvellan_test::read_file(global / "code-reviewer.md"), "mine\n");
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(global)) files.push_back(entry.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{"code-reviewer.md"});
    EXPECT_EQ(editor.opened().size(), 1u);
}

TEST_F(AgentCommands, OnlyTheLastWatcherHearsAChangedList) {
    const std::filesystem::path global = server_->custom_agents->folder();
    morvellan_test::write_file(global / "alpha.md", agent_text("alpha"));
    ms::agents::reload_agents_folder(*server_->custom_agents);
    const std::filesystem::path root = morvellan_test::test_dir() / "proj";
    std::filesystem::create_directories(root);
    ASSERT_TRUE(ms::threads::ops::add_project(*server_, root.string()));
    auto page = std::make_shared<command_table::Page>();

    const Answer first = call_on_page(table_, "watch_agents", R"({"onChange":"__CHANNEL__:1"})", state_, page);
    ASSERT_TRUE(first.resolved) << first.json;
    const auto listing = nlohmann::json::parse(first.json);
    EXPECT_EQ(listing["dir"], global.string());
    ASSERT_EQ(listing["agents"].size(), 1u);
    EXPECT_EQ(listing["agents"][0]["name"], "alpha");
    EXPECT_TRUE(call_on_page(table_, "watch_agents", R"({"onChange":"__CHANNEL__:2"})", state_, page).resolved);

    // Nothing the listing shows changes: the same bytes again, a project's agent, a stray file.
    morvellan_test::write_file(global / "alpha.md", agent_text("alpha"));
    morvellan_test::write_file(root / ".morvellan/agents/local.md", agent_text("local"));
    morvellan_test::write_file(global / "notes.txt", "not an agent\n");
    // Past the watch's quiet time, so that those writes settle as a burst of their own.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    morvellan_test::write_file(global / "zeta.md", agent_text("zeta"));
    const auto got = messages_until(*page, 2, "zeta");
    ASSERT_EQ(got.size(), 1u) << got.front().second.dump();
    EXPECT_EQ(got[0].first, 2u);
    EXPECT_EQ(got[0].second["dir"], global.string());
    ASSERT_EQ(got[0].second["agents"].size(), 2u);
    EXPECT_EQ(got[0].second["agents"][0]["name"], "alpha");

    const Answer bad = call_on_page(table_, "watch_agents", R"({"onChange":"nope"})", state_, page);
    EXPECT_FALSE(bad.resolved);
}

}  // namespace
}  // namespace morvellan::commands
