// A real server on the test's own HOME for the chat, project and sidebar operations, with sh
// scripts standing in as the chats' agents and the chat log read back line by line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "folders.h"
#include "logging/files/time.h"
#include "logging/level.h"
#include "logging/thread_log/thread_log.h"
#include "orchestration/turn/agent_fixture.h"
#include "orchestration/turn/runner/registry.h"
#include "orchestration/turn/runner/session.h"
#include "orchestration/turn/runner/stop.h"
#include "persistence/store/store.h"
#include "server.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/time.h"
#include "threads/ops.h"
#include "types/agent_kind.h"
#include "types/project.h"

namespace morvellan_test {

// Its threads run at once and nothing probes the host.
class OpsTest : public AgentTest {
protected:
    using Server = morvellan_server::Server;

    void SetUp() override {
        namespace ms = morvellan_server;
        // The chat log is the process's and outlives a test: an earlier test's lines of a chat with
        // the same id are older than the first millisecond after its end.
        const std::uint64_t before = ms::system::time::now_ms();
        while (ms::system::time::now_ms() <= before) std::this_thread::yield();
        logged_from_ = ms::logging::files::format_log_time(before + 1);
        const std::filesystem::path home = std::filesystem::path(std::getenv("HOME"));
        ms::ServerStartUp start = ms::ServerStartUp::standard();
        start.spawn = [](const char*, std::function<void()>) {};
        start.probe_scopes = [] {};
        start.spawn_system_json_writer = [](const std::filesystem::path&) {};
        auto created = Server::create(
            ms::Folders::create(home / ".config", home / ".local/share", home / ".cache"), home / "app-local",
            [](ms::events::AgentEventPayload) {}, start);
        MV_ASSERT_OK(created);
        server_ = *created;
        ms::logging::thread_log::set_level(ms::logging::LogLevel::Info);
        // It writes in the launch folder of the process's first server, which an earlier test's
        // end may have removed with that test's folder.
        if (const auto folder = ms::logging::thread_log::process_log().folder())
            std::filesystem::create_directories(*folder);
    }
    void TearDown() override {
        for (auto& agent : agents_) {
            runner::stop_turn(server_->turns, agent.first);
            EXPECT_TRUE(agent.second->wait_exited());
        }
        agents_.clear();
        AgentTest::TearDown();
    }

    Server& server() { return *server_; }
    morvellan_server::persistence::store::Store& store() { return *server_->store; }

    TestAgent& start_agent(const std::string& chat_id, bool idle,
                           morvellan_server::types::AgentKind kind = morvellan_server::types::AgentKind::Claude,
                           const std::string& script = "while read line; do echo \"$line\"; done") {
        // The stand-in reader leaves the registry as the end of a turn does: only its own record.
        auto end = [registry = &server_->turns, chat_id](const runner::SharedFlag& exited) {
            std::shared_ptr<runner::AgentSession> own;  // let go after the lock
            const runner::MapLock map = registry->lock_map();
            const runner::AgentSession* found = registry->find(map, chat_id);
            if (found != nullptr && found->exited == exited) own = registry->remove(map, chat_id);
        };
        agents_.emplace_back(chat_id, std::make_unique<TestAgent>(script, TestAgent::OnLine{}, end));
        auto session = agents_.back().second->session(server_->turns, chat_id, kind);
        session->turn_finished.store(idle);
        server_->turns.add(std::move(session));
        return *agents_.back().second;
    }
    // The chat's log lines of this test so far, from its file once the header has been written.
    std::vector<std::string> chat_log(const std::string& chat_id) {
        namespace thread_log = morvellan_server::logging::thread_log;
        auto file = thread_log::write_header(chat_id, "header");
        EXPECT_TRUE(file) << file.error();
        if (!file) return {};
        thread_log::process_log().flush();
        std::vector<std::string> lines;
        std::ifstream in(*file);
        // After the time; the id is shown by its first 8 characters.
        const std::string tag = " [info] [thread " + chat_id.substr(0, 8) + "] chat: ";
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(tag);
            // Fixed-width times ("2025-01-02 03:04:05.678") compare as texts.
            if (at != std::string::npos && line.substr(0, at) >= logged_from_)
                lines.push_back(line.substr(at + tag.size()));
        }
        return lines;
    }
    bool registered(const std::string& chat_id) { return server_->turns.session(chat_id) != nullptr; }

    morvellan_server::types::Project project(const std::string& name) {
        const std::filesystem::path dir = test_dir() / name;
        std::filesystem::create_directories(dir);
        auto added = morvellan_server::threads::ops::add_project(server(), dir.string());
        EXPECT_TRUE(added) << added.error();
        return *added;
    }

    std::shared_ptr<Server> server_;
    std::string logged_from_;  // the time of this test's first possible line
    std::vector<std::pair<std::string, std::unique_ptr<TestAgent>>> agents_;
};

}  // namespace morvellan_test
