#include "orchestration/goal/stop.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orchestration/output/ingest/live_agent_fixture.h"
#include "support/sqlite3_cli.h"

namespace morvellan_test {
namespace {

using ms::types::GoalStatus;

class GoalClear : public LiveAgentTest {
protected:
    std::optional<std::string> marker(const std::string& key) { return server().store->get_app_state(key); }
    static std::filesystem::path db() {
        const std::filesystem::path home = std::getenv("HOME");
        return ms::Folders::create(home / ".config", home / ".local/share", home / ".cache").data / "morvellan.db";
    }
};

TEST_F(GoalClear, EachKindClearsInItsOwnWords) {
    struct Case {
        Kind kind;
        std::optional<std::string> session;
        std::vector<std::string> sent;
        std::vector<std::string> shown;  // the goalUpdated events sent here
    } cases[] = {
        // The agent's own goal command clears it, and the agent's report of it is the event.
        {Kind::Claude, "s-1", {"c0: /goal clear"}, {}},
        {Kind::Codex, "s-1", {"c1: /goal clear"}, {}},
        {Kind::Claude, std::nullopt, {}, {"none"}},
        {Kind::Codex, std::nullopt, {}, {"none"}},
        {Kind::OpenCode, "s-1", {"c4: Stop the current goal."}, {"none"}},
        {Kind::OpenCode, std::nullopt, {}, {"none"}},
        {Kind::Antigravity, "s-1", {"c6: Stop the current goal."}, {"none"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "c" + std::to_string(n++);
        SCOPED_TRACE(id);
        add_kind_chat(id, c.kind, goal_of("aim: ship", GoalStatus::Complete, 42), c.session);
        MV_ASSERT_OK(server().store->set_app_state("held-goal:" + id, "42:aim: ship"));
        MV_ASSERT_OK(server().clear_goal(id));
        std::vector<std::string> sent_here;
        for (const auto& text : sent())
            if (text.starts_with(id + ":")) sent_here.push_back(text);
        EXPECT_EQ(sent_here, c.sent);
        EXPECT_EQ(goals_shown(id), c.shown);
        EXPECT_FALSE(stored(id).goal.has_value());
        EXPECT_EQ(marker("dismissed-goal:" + id), std::optional<std::string>("42:aim: ship"));
        EXPECT_EQ(marker("held-goal:" + id), std::optional<std::string>(""));
    }
    // What the store keeps is on disk too, not only in memory.
    EXPECT_EQ(sqlite3_ok(db(), "SELECT count(*) FROM threads WHERE goal IS NOT NULL;"), "0\n");
}

TEST_F(GoalClear, NoChatOrNoGoalIsSuccessAndNothingHappens) {
    MV_EXPECT_OK(server().clear_goal("missing"));
    add_kind_chat("c", Kind::Claude, std::nullopt, "s-1");
    MV_EXPECT_OK(server().clear_goal("c"));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(goals_shown("c").empty());
    EXPECT_EQ(marker("dismissed-goal:c"), std::nullopt);
    EXPECT_EQ(marker("held-goal:c"), std::nullopt);
}

TEST_F(GoalClear, WhileATurnRunsItIsRefusedAndNothingChanges) {
    add_kind_chat("c", Kind::Claude, goal_of("aim", GoalStatus::Active, 42), "s-1");
    add_scripts({{text_line("working"), "hang"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(wait_event("c", "textDelta"));
    const ms::Status refused = server().clear_goal("c");
    runner::stop_turn(server().turns, "c");
    ASSERT_TRUE(settled());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Stop the running turn before clearing the goal");
    EXPECT_EQ(marker("dismissed-goal:c"), std::nullopt);
    ASSERT_TRUE(stored("c").goal.has_value());
}

TEST_F(GoalClear, AFailedDismissalLeavesTheChatAsItWas) {
    add_kind_chat("c", Kind::OpenCode, goal_of("aim", GoalStatus::Active, 42), "s-1");
    sqlite3_ok(db(),
               "CREATE TRIGGER refuse_dismissal BEFORE INSERT ON app_state WHEN NEW.key GLOB 'dismissed-goal:*' "
               "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
    const ms::Status cleared = server().clear_goal("c");
    ASSERT_FALSE(cleared);
    EXPECT_NE(cleared.error().find("refused by the test"), std::string::npos) << cleared.error();
    ASSERT_TRUE(stored("c").goal.has_value());
    EXPECT_EQ(sqlite3_ok(db(), "SELECT count(*) FROM threads WHERE id = 'c' AND goal IS NOT NULL;"), "1\n");
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(goals_shown("c").empty());
}

TEST_F(GoalClear, TheSendersErrorIsTheError) {
    add_kind_chat("c", Kind::Claude, goal_of("aim", GoalStatus::Active, 42), "s-1");
    set_send_as_person([](std::string_view, std::string) -> ms::Status { return ms::fail("Chat not found"); });
    const ms::Status cleared = server().clear_goal("c");
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), "Chat not found");
}

}  // namespace
}  // namespace morvellan_test
