#include "server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/registry.h"
#include "folders.h"
#include "logging/files/sink.h"
#include "persistence/store/recovery_change.h"
#include "persistence/store/store_fixture.h"
#include "provider/api/config/folder.h"
#include "provider/mcp/config/files.h"
#include "skills/skills.h"
#include "support/result_assert.h"
#include "support/sqlite3_cli.h"
#include "support/test_dir.h"
#include "system/fs/watcher/watcher.h"

namespace morvellan_server {
namespace {

namespace fs = std::filesystem;
using morvellan_test::chat;
using morvellan_test::chat_message;
using persistence::store::open_store;

// Chats written with sqlite3 after the store made its tables, as a previous launch left them.
class Recovery : public morvellan_test::StoreTest {
protected:
    void SetUp() override {
        open();
        close();
        const std::string goal_row = "INSERT INTO threads (id, title, agent, created_at, position, goal) VALUES ";
        auto goal = [](const std::string& status, int started, const std::string& objective) {
            return "'{\"objective\":\"" + objective + "\",\"status\":\"" + status +
                   "\",\"startedAt\":" + std::to_string(started) +
                   ",\"checks\":null,\"tokensUsed\":null,\"tokenBudget\":null,\"timeUsedSeconds\":null}'";
        };
        sql(goal_row + "('complete', 'T', 'claude', 9, -9, " + goal("complete", 1700, "ship it") + ");" + goal_row +
            "('blocked', 'T', 'codex', 8, -8, " + goal("blocked", 42, "a: b") + ");" + goal_row +
            "('active', 'T', 'claude', 7, -7, " + goal("active", 5, "go") + ");" + goal_row +
            "('dismissed', 'T', 'claude', 6, -6, " + goal("paused", 5, "old") + ");" + goal_row +
            "('kept', 'T', 'claude', 5, -5, " + goal("usageLimited", 5, "old") + ");" +
            "INSERT INTO app_state (key, value) VALUES ('dismissed-goal:dismissed', '5:old'), "
            "('dismissed-goal:kept', '5:older');"
            "INSERT INTO threads (id, title, agent, created_at, position) VALUES ('checks', 'T', 'claude', 4, -4), "
            "('stream', 'T', 'claude', 3, -3), ('quiet', 'T', 'claude', 2, -2);" +
            message("checks", "c0", 0, "complete", "'{\"status\":\"running\",\"note\":\"earlier\",\"at\":1}'") +
            message("checks", "c1", 1, "error", "'{\"status\":\"passed\",\"note\":\"kept\",\"at\":1}'") +
            message("checks", "c2", 2, "cancelled", "'{\"status\":\"running\",\"at\":1}'") +
            message("checks", "c3", 3, "complete", "'{\"status\":\"timedOut\",\"at\":1}'") +
            message("stream", "s0", 0, "streaming", "NULL") + message("quiet", "q0", 0, "complete", "NULL") +
            message("complete", "d0", 0, "complete", "'{\"status\":\"running\",\"at\":1}'"));
    }

    static std::string message(const std::string& chat_id, const std::string& id, int position,
                               const std::string& status, const std::string& checks) {
        return "INSERT INTO messages (id, thread_id, position, role, text, created_at, status, tools, plan, files, "
               "checks) VALUES ('" +
               id + "', '" + chat_id + "', " + std::to_string(position) + ", 'assistant', 'x', 1, '" + status +
               "', '[]', '[]', '[]', " + checks + ");";
    }
};

TEST_F(Recovery, SettlesWhatTheLastLaunchLeftAndWritesNothingElse) {
    open();
    log_writes();
    MV_ASSERT_OK(Server::recover_after_restart(store()));
    // The ended goal of "complete" is dismissed and its running check closed: two writes.
    EXPECT_EQ(writes(),
              "chat complete\nchat complete\nmessage d0 at 0\nchat blocked\nchat dismissed\n"
              "chat checks\nmessage c0 at 0\nmessage c2 at 2\n");
    EXPECT_EQ(sql("SELECT key, value FROM app_state WHERE key GLOB 'dismissed-goal:*' ORDER BY key;"),
              "dismissed-goal:blocked|42:a: b\ndismissed-goal:complete|1700:ship it\n"
              "dismissed-goal:dismissed|5:old\ndismissed-goal:kept|5:older\n");
    EXPECT_EQ(sql("SELECT id, json_extract(goal, '$.status') FROM threads ORDER BY id;"),
              "active|paused\nblocked|\nchecks|\ncomplete|\ndismissed|\nkept|usageLimited\nquiet|\nstream|\n");
    EXPECT_EQ(sql("SELECT id, status, error, json_extract(checks, '$.status'), json_extract(checks, '$.note') "
                  "FROM messages ORDER BY id;"),
              "c0|complete||notRun|Morvellan closed while the checks were running.\n"
              "c1|error||passed|kept\n"
              "c2|cancelled||notRun|Morvellan closed while the checks were running.\n"
              "c3|complete||timedOut|\n"
              "d0|complete||notRun|Morvellan closed while the checks were running.\n"
              "q0|complete|||\n"
              "s0|cancelled|||\n");
    // Memory holds what the database holds.
    EXPECT_FALSE(store().find_thread("dismissed")->goal);
    EXPECT_EQ(store().find_thread("checks")->messages[0].checks->status, types::CheckStatus::NotRun);
    EXPECT_EQ(store().find_thread("stream")->messages[0].status, types::MessageStatus::Cancelled);
    EXPECT_FALSE(store().find_thread("stream")->messages[0].error);
}

using RecoveryInMemory = morvellan_test::StoreTest;

TEST_F(RecoveryInMemory, AReplyStreamingBecomesAnErrorAndAnActiveGoalPauses) {
    open();
    types::Thread t = chat("live", 100, 0);
    types::Message reply = chat_message("r", "half", types::MessageStatus::Streaming);
    reply.error = "earlier";
    reply.checks = types::TurnChecks{};
    reply.checks->note = "earlier";
    t.messages.push_back(reply);
    t.messages.push_back(chat_message("done", "whole"));
    t.goal = types::Goal{"go", types::GoalStatus::Active, 3};
    MV_ASSERT_OK(store().insert_threads({t}));
    log_writes();
    MV_ASSERT_OK(Server::recover_after_restart(store()));
    EXPECT_EQ(writes(), "chat live\nmessage r at 0\n");
    const auto live = store().find_thread("live");
    EXPECT_EQ(live->goal->status, types::GoalStatus::Paused);
    EXPECT_EQ(live->messages[0].status, types::MessageStatus::Error);
    EXPECT_EQ(live->messages[0].error, "Morvellan closed while this reply was running.");
    EXPECT_EQ(live->messages[0].checks->status, types::CheckStatus::NotRun);
    EXPECT_EQ(live->messages[0].checks->note, "Morvellan closed while the checks were running.");
    EXPECT_EQ(live->messages[1], chat_message("done", "whole"));
    EXPECT_EQ(sql("SELECT status, error FROM messages WHERE id = 'r';"),
              "error|Morvellan closed while this reply was running.\n");
}

TEST_F(Recovery, TheFirstFailureEndsThePassAndKeepsWhatWasWritten) {
    refuse("no_active", "UPDATE", "threads", "NEW.id = 'dismissed'");
    open();
    const Status result = Server::recover_after_restart(store());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Database error: refused by test");
    EXPECT_EQ(sql("SELECT id FROM threads WHERE goal IS NULL ORDER BY id;"),
              "blocked\nchecks\ncomplete\nquiet\nstream\n");
    // The chats after the failing one were not looked at.
    EXPECT_EQ(sql("SELECT json_extract(checks, '$.status') FROM messages WHERE id = 'c0';"), "running\n");
    EXPECT_TRUE(store().find_thread("dismissed")->goal);
}

// Every call of the start-up noted in order; the services themselves still run.
struct Calls {
    std::vector<std::string> names;
    void note(std::string name) { names.push_back(std::move(name)); }
};

ServerStartUp watched(Calls& calls, const std::function<void(const std::shared_ptr<Server>&)>& at_register = {}) {
    ServerStartUp real = ServerStartUp::standard();
    ServerStartUp s = real;
    s.set_folders = [&calls, real](Folders f) {
        calls.note("folders");
        return real.set_folders(std::move(f));
    };
    s.set_provider_files_folder = [&calls, real](const fs::path& p) {
        calls.note("providers");
        real.set_provider_files_folder(p);
    };
    s.start_mcp = [&calls, real](const fs::path& p) {
        calls.note("mcp");
        real.start_mcp(p);
    };
    s.init_skill_folders = [&calls, real](const fs::path& p) {
        calls.note("skills");
        real.init_skill_folders(p);
    };
    s.set_plugins_base = [&calls, real](const fs::path& p) {
        calls.note("plugins");
        real.set_plugins_base(p);
    };
    s.watch_agents_folder = [&calls, real](const fs::path& p) {
        calls.note("agents");
        return real.watch_agents_folder(p);
    };
    // Run at once, so the log shows which body each thread was given.
    s.spawn = [&calls](const char* name, std::function<void()> body) {
        calls.note(std::string("thread ") + name);
        body();
    };
    s.probe_scopes = [&calls] { calls.note("scopes"); };
    s.capture_login_env = [&calls, real] {
        calls.note("login env");
        real.capture_login_env();
    };
    s.sweep_terminals = [&calls, real](const fs::path& cache) {
        calls.note("terminals");
        real.sweep_terminals(cache);
    };
    s.spawn_secret_sweep = [&calls, real](const fs::path& p) {
        calls.note("secret sweep");
        return real.spawn_secret_sweep(p);
    };
    s.open_log_session = [&calls, real](const fs::path& p) {
        calls.note("log folder");
        return real.open_log_session(p);
    };
    s.open_store = [&calls, real](fs::path p) {
        calls.note("store");
        return real.open_store(std::move(p));
    };
    s.start_file_logs = [&calls, real](const fs::path& p) {
        calls.note("file logs");
        return real.start_file_logs(p);
    };
    s.set_log_levels = [&calls, real](const settings::LoggingSettings& l) {
        calls.note("levels");
        real.set_log_levels(l);
    };
    s.spawn_system_json_writer = [&calls](const fs::path&) { calls.note("system.json"); };
    s.register_relay_handlers = [&calls, real, at_register](const std::shared_ptr<Server>& server) {
        calls.note("relay handlers");
        if (at_register) at_register(server);
        real.register_relay_handlers(server);
    };
    return s;
}

Folders temp_folders() {
    const fs::path home = fs::path(std::getenv("HOME"));
    return Folders::create(home / ".config", home / ".local/share", home / ".cache");
}

TEST(ServerCreate, RunsItsStepsInOrderOnATempHome) {
    const Folders folders = temp_folders();
    // A previous launch: a finished goal to dismiss and chosen log levels.
    {
        auto store = open_store(folders.data);
        MV_ASSERT_OK(store);
        MV_ASSERT_OK((*store)->update_settings([](settings::Settings& s) {
            s.logging.agents = logging::LogLevel::Trace;
            s.logging.window = logging::LogLevel::Error;
        }));
        types::Thread t = chat("c", 5, 0);
        t.goal = types::Goal{"done", types::GoalStatus::Complete, 7};
        MV_ASSERT_OK((*store)->insert_threads({t}));
    }
    fs::create_directories(folders.config / "skills-enabled" / "x");
    Calls calls;
    bool recovered_before_register = false;
    const fs::path app_data = fs::path(std::getenv("HOME")) / "app-local";
    auto created = Server::create(
        folders, app_data, [](events::AgentEventPayload) {}, watched(calls, [&](const std::shared_ptr<Server>& server) {
            recovered_before_register = !server->store->find_thread("c")->goal;
        }));
    MV_ASSERT_OK(created);
    const std::shared_ptr<Server>& server = *created;
    EXPECT_EQ(calls.names,
              (std::vector<std::string>{"folders", "providers", "mcp", "skills", "plugins", "agents",
                                        "thread warm-scopes", "scopes", "thread warm-login-env", "login env",
                                        "thread terminal-sweep", "terminals", "secret sweep", "log folder", "store",
                                        "file logs", "levels", "system.json", "relay handlers"}));
    EXPECT_TRUE(recovered_before_register);
    EXPECT_EQ(server->store->get_app_state("dismissed-goal:c"), "7:done");
    EXPECT_EQ(logging::files::agents_sink().level(), logging::LogLevel::Trace);
    EXPECT_EQ(logging::files::window_sink().level(), logging::LogLevel::Error);
    // The cells take the first value of the process; in a process of its own that is this one.
    if (morvellan_server::folders().config == folders.config) {
        EXPECT_EQ(provider::api::config::config_folder(), folders.config);
        EXPECT_EQ(provider::mcp::config::config_folder(), folders.config);
        EXPECT_EQ(skills::skills_base(), folders.config);
    }
    EXPECT_TRUE(fs::is_directory(folders.config / "skills"));
    EXPECT_FALSE(fs::exists(folders.config / "skills-enabled"));
    EXPECT_EQ(server->custom_agents->folder(), folders.config / "agents");
    EXPECT_TRUE(server->custom_agents->agents()->empty());
    EXPECT_EQ(server->chats_dir, app_data / "chats");
    EXPECT_EQ(server->pasted_dir, app_data / "pasted");
    EXPECT_EQ(server->backgrounds_dir, app_data / "backgrounds");
    EXPECT_EQ(server->installers_dir, app_data / "installers");
    EXPECT_FALSE(fs::exists(app_data));
    EXPECT_EQ(server->terminals.session_counter.load(), 0u);
    EXPECT_TRUE(server->turns.live_chats().empty());
}

TEST(ServerCreate, AnUnusableDatabaseFailsWithTheStoresTextAndDropsTheSink) {
    const Folders folders = temp_folders();
    fs::create_directories(folders.data);
    { std::ofstream(folders.data / "morvellan.db") << std::string(4096, 'x'); }
    const fs::path copy = morvellan_test::test_dir() / "copy";
    fs::create_directories(copy);
    fs::copy_file(folders.data / "morvellan.db", copy / "morvellan.db");
    auto expected = open_store(copy);
    ASSERT_FALSE(expected);

    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    Calls calls;
    auto created = Server::create(
        folders, fs::path(std::getenv("HOME")) / "app-local", [held = std::move(alive)](events::AgentEventPayload) {},
        watched(calls));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), expected.error());
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(calls.names.back(), "store");
}

TEST(SkillsWatchSlot, UnwatchSkillsStopsTheWatcherAndEmptiesTheSlot) {
    Calls calls;
    auto created = Server::create(
        temp_folders(), fs::path(std::getenv("HOME")) / "app-local", [](events::AgentEventPayload) {}, watched(calls));
    MV_ASSERT_OK(created);
    Server& server = **created;
    server.unwatch_skills();  // an empty slot: nothing to do
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> held = alive;
    auto watcher = system::fs::Watcher::start("skills-watch", [alive = std::move(alive)](auto) {});
    MV_ASSERT_OK(watcher);
    {
        std::lock_guard guard(server.skills_watch.lock);
        server.skills_watch.value = SkillsWatch{std::shared_ptr<void>(std::move(*watcher))};
    }
    EXPECT_FALSE(held.expired());
    server.unwatch_skills();
    // Its thread is gone and its callback released once the call returns.
    EXPECT_TRUE(held.expired());
    std::lock_guard guard(server.skills_watch.lock);
    EXPECT_FALSE(server.skills_watch.value.has_value());
}

}  // namespace
}  // namespace morvellan_server
