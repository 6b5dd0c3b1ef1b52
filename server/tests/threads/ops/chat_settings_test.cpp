#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/turn/runner/stop.h"
#include "persistence/store/store_fixture.h"
#include "provider/turn/dispatch.h"
#include "provider/turn/kinds.h"
#include "support/result_assert.h"
#include "threads/ops.h"
#include "threads/ops/ops_fixture.h"
#include "types/access_mode.h"
#include "types/agent_kind.h"
#include "types/thread.h"

namespace morvellan_server::threads::ops {
namespace {

namespace runner = orchestration::turn::runner;
using morvellan_test::chat;
using morvellan_test::TestAgent;

using Ops = morvellan_test::OpsTest;

TEST_F(Ops, SettingChangesRetireTheAgentOnlyOnARealChange) {
    types::Thread talked = chat("talked", 1000, 2);
    talked.compactWindow = 5000;
    talked.effort = "high";
    MV_ASSERT_OK(store().insert_threads({talked, chat("empty", 1000, 0)}));
    EXPECT_EQ(set_thread_model(server(), "talked", types::AgentKind::Codex, std::nullopt).error(),
              "The agent can't change after the conversation has started");

    struct Case {
        const char* name;
        std::function<Status()> change;
        bool retires;
    };
    const Case cases[] = {
        {"same agent and model",
         [&] { return set_thread_model(server(), "talked", types::AgentKind::Claude, std::nullopt); }, false},
        {"same effort", [&] { return set_thread_effort(server(), "talked", "high"); }, false},
        {"same window", [&] { return set_thread_compact_window(server(), "talked", 5000); }, false},
        {"same plan mode", [&] { return set_thread_plan_mode(server(), "talked", false); }, false},
        {"same access", [&] { return set_thread_access_mode(server(), "talked", types::AccessMode::FullAccess); },
         false},
        {"another model", [&] { return set_thread_model(server(), "talked", types::AgentKind::Claude, "opus"); }, true},
        {"effort removed", [&] { return set_thread_effort(server(), "talked", std::nullopt); }, true},
        {"window removed", [&] { return set_thread_compact_window(server(), "talked", std::nullopt); }, true},
        {"plan mode", [&] { return set_thread_plan_mode(server(), "talked", true); }, true},
        {"access", [&] { return set_thread_access_mode(server(), "talked", types::AccessMode::Auto); }, true},
        {"another agent on an empty chat",
         [&] { return set_thread_model(server(), "empty", types::AgentKind::Codex, std::nullopt); }, true},
    };
    for (const Case& c : cases) {
        const std::string id = std::string(c.name).find("empty") != std::string::npos ? "empty" : "talked";
        TestAgent& agent = start_agent(id, true);
        MV_EXPECT_OK(c.change());
        EXPECT_EQ(registered(id), !c.retires) << c.name;
        if (c.retires) {
            EXPECT_TRUE(agent.wait_exited()) << c.name;
        }
        runner::stop_turn(server_->turns, id);
        EXPECT_TRUE(agent.wait_exited());
    }
    const auto after = store().find_thread("talked");
    EXPECT_EQ(after->model, "opus");
    EXPECT_FALSE(after->effort);
    EXPECT_FALSE(after->compactWindow);
    EXPECT_EQ(store().find_thread("empty")->agent, types::AgentKind::Codex);
    EXPECT_EQ(chat_log("talked"), (std::vector<std::string>{"agent Claude, model opus", "effort default",
                                                            "compact window None", "plan mode true", "Auto access"}));
    EXPECT_EQ(chat_log("empty"), std::vector<std::string>{"agent Codex, model default"});
    EXPECT_EQ(set_thread_effort(server(), "nope", "x").error(), "Chat not found");
}

TEST_F(Ops, TheNewCompactWindowReachesARunningApiTurn) {
    // The line is the api kind's own.
    provider::turn::KindEntry bridge;
    bridge.compact_window = provider::turn::kind_entry(types::AgentKind::Api).compact_window;
    provider::turn::install(types::AgentKind::Api, bridge);
    types::Thread api = chat("api", 1000, 1);
    api.agent = types::AgentKind::Api;
    MV_ASSERT_OK(store().insert_threads({api}));
    TestAgent& agent = start_agent("api", false, types::AgentKind::Api);
    MV_ASSERT_OK(set_thread_compact_window(server(), "api", 64000));
    EXPECT_TRUE(agent.wait_line("{\"type\":\"compactWindow\",\"window\":64000}"));
    // Removed: the api kind's default from the token settings.
    MV_ASSERT_OK(set_thread_compact_window(server(), "api", std::nullopt));
    EXPECT_TRUE(agent.wait_line("{\"type\":\"compactWindow\",\"window\":128000}"));
    EXPECT_TRUE(registered("api"));  // a running turn is only marked
    EXPECT_EQ(chat_log("api"), (std::vector<std::string>{"compact window Some(64000)", "compact window None"}));
    provider::turn::install(types::AgentKind::Api, {});
}

TEST_F(Ops, PinFavoriteArchiveAndTheLastChat) {
    const types::Project p = project("proj");
    types::Thread task = chat("task", 1000, 1);
    task.projectId = p.id;
    MV_ASSERT_OK(store().insert_threads({chat("c", 1000, 1, std::nullopt), task}));
    EXPECT_EQ(set_thread_pinned(server(), "c", true).error(), "Only tasks in a project can be pinned");
    EXPECT_EQ(set_thread_pinned(server(), "nope", true).error(), "Chat not found");
    MV_EXPECT_OK(set_thread_pinned(server(), "nope", false));
    MV_ASSERT_OK(set_thread_pinned(server(), "task", true));
    EXPECT_TRUE(store().find_thread("task")->pinned);
    MV_ASSERT_OK(set_thread_favorite(server(), "c", true));
    EXPECT_TRUE(store().find_thread("c")->favorite);

    TestAgent& agent = start_agent("c", false);
    MV_ASSERT_OK(set_thread_archived(server(), "c", true));
    EXPECT_TRUE(agent.wait_exited());
    EXPECT_TRUE(store().find_thread("c")->archivedAt);
    TestAgent& idle = start_agent("c", true);
    MV_ASSERT_OK(set_thread_archived(server(), "c", false));
    EXPECT_FALSE(store().find_thread("c")->archivedAt);
    EXPECT_TRUE(idle.alive());
    EXPECT_TRUE(registered("c"));
    EXPECT_EQ(chat_log("c"), (std::vector<std::string>{"archived", "unarchived"}));

    EXPECT_FALSE(get_last_thread(server()));
    MV_ASSERT_OK(set_last_thread(server(), "task"));
    EXPECT_EQ(get_last_thread(server()), "task");
}

}  // namespace
}  // namespace morvellan_server::threads::ops
