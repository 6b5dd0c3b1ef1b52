#include "settings/save.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logging/app_log.h"
#include "logging/files/sink.h"
#include "logging/thread_log/thread_log.h"
#include "orchestration/turn/agent_fixture.h"
#include "orchestration/turn/runner/session.h"
#include "support/log_capture.h"
#include "support/result_assert.h"
#include "support/sqlite3_cli.h"
#include "support/test_dir.h"

namespace morvellan_server::settings {
namespace {

namespace runner = orchestration::turn::runner;
using morvellan_test::TestAgent;

PermissionRule rule(PermissionKind kind, std::string pattern, Effect effect) {
    return {"id-" + pattern, kind, std::move(pattern), effect};
}

// A store with one project and two chats whose agents sit idle between turns.
class SaveSettings : public morvellan_test::AgentTest {
protected:
    void SetUp() override {
        auto opened = persistence::store::open_store(data());
        MV_ASSERT_OK(opened);
        store_ = std::move(*opened);
        MV_ASSERT_OK(store_->update_settings([](Settings& s) {
            s.permissions.chats.rules = {rule(PermissionKind::Command, "rm", Effect::Deny),
                                         rule(PermissionKind::Command, "curl", Effect::Deny)};
            s.permissions.projects["p1"].defaults[PermissionKind::Web] = Effect::Ask;
            s.systemPrompts[types::AgentKind::Claude] = "Be brief.";
        }));
    }

    static std::filesystem::path data() { return morvellan_test::test_dir() / "data"; }

    void start_agents() {
        for (const char* chat : {"a", "b"}) {
            agents_.push_back(std::make_unique<TestAgent>("while read line; do :; done"));
            auto session = agents_.back()->session(registry_, chat);
            session->turn_finished.store(true);
            registry_.add(std::move(session));
        }
    }

    std::size_t running() { return registry_.live_chats().size(); }

    std::unique_ptr<persistence::store::Store> store_;
    runner::TurnRegistry registry_;
    std::vector<std::unique_ptr<TestAgent>> agents_;
};

TEST_F(SaveSettings, RetiresTheAgentsOnlyWhenASummaryOrAPromptChanged) {
    struct Case {
        const char* name;
        std::function<void(Settings&)> change;
        bool retires;
    };
    const Case cases[] = {
        {"the same record", [](Settings&) {}, false},
        {"an allow rule",
         [](Settings& s) { s.permissions.chats.rules.push_back(rule(PermissionKind::Command, "ls", Effect::Allow)); },
         false},
        {"a screen rule",
         [](Settings& s) { s.permissions.everywhere.rules.push_back(rule(PermissionKind::Screen, "*", Effect::Deny)); },
         false},
        {"a rule id", [](Settings& s) { s.permissions.chats.rules[0].id = "other"; }, false},
        {"a default to allow",
         [](Settings& s) { s.permissions.projects["p1"].defaults[PermissionKind::Web] = Effect::Allow; }, false},
        {"the theme", [](Settings& s) { s.theme = Theme::Light; }, false},
        {"a deny rule for a project without an entry",
         [](Settings& s) {
             s.permissions.projects["p2"].rules.push_back(rule(PermissionKind::Edit, "*.env", Effect::Deny));
         },
         true},
        {"a default to deny",
         [](Settings& s) { s.permissions.projects["p1"].defaults[PermissionKind::Web] = Effect::Deny; }, true},
        {"deny rules reordered",
         [](Settings& s) { std::swap(s.permissions.chats.rules[0], s.permissions.chats.rules[1]); }, true},
        {"a blank in a prompt", [](Settings& s) { s.systemPrompts[types::AgentKind::Claude] = "Be brief. "; }, true},
        {"a project gone", [](Settings& s) { s.permissions.projects.erase("p1"); }, false},
    };
    const Settings base = store_->read_settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MV_ASSERT_OK(save_settings(*store_, registry_, base));
        start_agents();
        Settings next = base;
        c.change(next);
        MV_ASSERT_OK(save_settings(*store_, registry_, next));
        EXPECT_EQ(store_->read_settings(), next);
        if (c.retires) {
            EXPECT_EQ(running(), 0u);
            for (auto& agent : agents_) EXPECT_TRUE(agent->wait_exited());
        } else {
            EXPECT_EQ(running(), 2u);
            for (auto& agent : agents_) EXPECT_TRUE(agent->alive());
            runner::retire_agent(registry_, "a");
            runner::retire_agent(registry_, "b");
            for (auto& agent : agents_) EXPECT_TRUE(agent->wait_exited());
        }
        agents_.clear();
    }
}

TEST_F(SaveSettings, AStoreFailureKeepsTheNewLevelsAndTheAgents) {
    morvellan_test::sqlite3_ok(
        data() / "morvellan.db",
        "CREATE TRIGGER no_update BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'refused by "
        "test'); END; CREATE TRIGGER no_insert BEFORE INSERT ON settings BEGIN SELECT "
        "RAISE(ABORT, 'refused by test'); END;");
    start_agents();
    const Settings before = store_->read_settings();
    Settings next = before;
    next.logging.agents = logging::LogLevel::Trace;
    next.logging.imports = logging::LogLevel::Off;
    next.logging.threads = logging::LogLevel::Error;
    next.logging.app = logging::LogLevel::Warning;
    next.permissions.chats.rules.push_back(rule(PermissionKind::Web, "x", Effect::Deny));
    const Status saved = save_settings(*store_, registry_, next);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Database error: refused by test");
    EXPECT_EQ(store_->read_settings(), before);
    EXPECT_EQ(logging::files::agents_sink().level(), logging::LogLevel::Trace);
    EXPECT_EQ(logging::files::imports_sink().level(), logging::LogLevel::Off);
    EXPECT_EQ(logging::thread_log::process_log().level(), logging::LogLevel::Error);
    EXPECT_EQ(logging::app_level(), logging::LogLevel::Warning);
    EXPECT_EQ(running(), 2u);
    for (auto& agent : agents_) EXPECT_TRUE(agent->alive());
    runner::retire_agent(registry_, "a");
    runner::retire_agent(registry_, "b");
    for (auto& agent : agents_) EXPECT_TRUE(agent->wait_exited());
    agents_.clear();
}

TEST_F(SaveSettings, LogsTheChangedKeysInByteOrder) {
    morvellan_test::LogCapture log;
    Settings next = store_->read_settings();
    MV_ASSERT_OK(save_settings(*store_, registry_, next));
    EXPECT_EQ(log.take().find("settings changed"), std::string::npos);
    next.theme = Theme::Light;
    next.logging.window = logging::LogLevel::Debug;
    MV_ASSERT_OK(save_settings(*store_, registry_, next));
    EXPECT_NE(log.take().find("[info] morvellan_server::settings: settings changed: logging, theme\n"),
              std::string::npos);
}

TEST(ChangedKeys, TopLevelKeysWhoseValuesDiffer) {
    Settings a;
    Settings b = a;
    EXPECT_EQ(changed_keys(a, b), std::vector<std::string>{});
    b.theme = Theme::Light;
    b.logging.app = logging::LogLevel::Trace;
    b.permissions.seeded = !a.permissions.seeded;
    b.tokens = a.tokens;
    EXPECT_EQ(changed_keys(a, b), (std::vector<std::string>{"logging", "permissions", "theme"}));
}

}  // namespace
}  // namespace morvellan_server::settings
