// What the command group tests share: a real server on the test's HOME with no background
// services, a call answered on the calling thread (inline and immediate arms), and a task's call
// awaited; and a fixture holding such a server behind a table.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "json/value.h"
#include "server.h"
#include "support/result_assert.h"

namespace morvellan::commands {

// Events go to `events` (dropped by default).
inline morvellan_server::Result<std::shared_ptr<morvellan_server::Server>> quiet_server(
    morvellan_server::events::EventSink events = [](morvellan_server::events::AgentEventPayload) {}) {
    namespace fs = std::filesystem;
    const fs::path home = fs::path(std::getenv("HOME"));
    morvellan_server::ServerStartUp start = morvellan_server::ServerStartUp::standard();
    start.spawn = [](const char*, std::function<void()>) {};
    start.probe_scopes = [] {};
    start.spawn_system_json_writer = [](const fs::path&) {};
    return morvellan_server::Server::create(
        morvellan_server::Folders::create(home / ".config", home / ".local/share", home / ".cache"), home / "app-local",
        std::move(events), start);
}

inline command_table::Answer call_at_once(const command_table::CommandTable& table, const std::string& command,
                                          const std::string& args, std::shared_ptr<command_table::ManagedState> state) {
    command_table::Answers answers;
    EXPECT_TRUE(table.invoke_handler(
        command_table::make_call(command, args, command_table::AppHandle(std::move(state)), answers.resolver())));
    const auto got = answers.all();
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return {};
    EXPECT_EQ(got[0].thread, std::this_thread::get_id());
    return got[0].answer;
}

// A call of any arm, waited for (a task answers on the blocking pool).
inline command_table::Answer call_awaited(const command_table::CommandTable& table, const std::string& command,
                                          const std::string& args, std::shared_ptr<command_table::ManagedState> state,
                                          std::string window = "main") {
    command_table::Answers answers;
    command_table::Call call =
        command_table::make_call(command, args, command_table::AppHandle(std::move(state)), answers.resolver());
    call.view.window_label = std::move(window);
    EXPECT_TRUE(table.invoke_handler(std::move(call)));
    EXPECT_TRUE(answers.wait_for(1)) << command;
    const auto got = answers.all();
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return {};
    return got[0].answer;
}

// The text a rejection carries as a JSON string.
inline std::string rejection_text(const command_table::Answer& a) {
    return nlohmann::json::parse(a.json).get<std::string>();
}

// A test of one command group: a quiet server managed in `state_`, the group's bodies in `table_`.
class CommandGroupTest : public ::testing::Test {
protected:
    void start_server() {
        auto created = quiet_server();
        MV_ASSERT_OK(created);
        server_ = *created;
        state_->manage(server_);
    }
    // From SetUp.
    void serve(morvellan_server::Status (*register_group)(command_table::CommandTable&)) {
        start_server();
        MV_ASSERT_OK(register_group(table_));
    }
    command_table::Answer at_once(const std::string& command, const nlohmann::json& args) {
        return call_at_once(table_, command, args.dump(), state_);
    }
    command_table::Answer awaited(const std::string& command, const nlohmann::json& args) {
        return call_awaited(table_, command, args.dump(), state_);
    }

    std::shared_ptr<command_table::ManagedState> state_ = std::make_shared<command_table::ManagedState>();
    std::shared_ptr<morvellan_server::Server> server_;
    command_table::CommandTable table_;
};

// A quiet server managed as "server" on the test's HOME; the test registers its groups into the table.
class ServerCommandsTest : public CommandGroupTest {
protected:
    void SetUp() override { start_server(); }
    // A call of any arm with these arguments, waited for.
    command_table::Answer call(const std::string& command, const nlohmann::json& args) {
        return awaited(command, args);
    }
};

}  // namespace morvellan::commands
