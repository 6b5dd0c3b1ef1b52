#include "orchestration/goal/state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orchestration/goal/run.h"
#include "persistence/store/store_fixture.h"
#include "support/log_capture.h"

namespace morvellan_server::orchestration::goal::state {
namespace {

namespace parsed = provider::parsed;
using types::Goal;
using types::GoalStatus;

Goal goal(std::string objective, GoalStatus status, std::uint64_t started, std::optional<std::uint32_t> checks = {}) {
    Goal g;
    g.objective = std::move(objective);
    g.status = status;
    g.startedAt = started;
    g.checks = checks;
    return g;
}

TEST(NextGoal, EachReportGivesTheChatsNewGoal) {
    Goal used = goal("aim", GoalStatus::Paused, 7, 2);
    used.tokensUsed = 100;
    used.tokenBudget = 500;
    used.timeUsedSeconds = 30;
    Goal reported = goal("theirs", GoalStatus::BudgetLimited, 3, 4);
    reported.tokensUsed = 9;
    reported.tokenBudget = 10;
    reported.timeUsedSeconds = 11;
    struct Case {
        const char* name;
        std::optional<Goal> current;
        parsed::GoalChange change;
        std::optional<Goal> next;
    } cases[] = {
        {"a whole goal replaces it", used, parsed::GoalReported{reported}, reported},
        {"the same objective keeps its start, drops the counters", used, parsed::GoalObjective{"aim", 0},
         goal("aim", GoalStatus::Active, 7, 0)},
        {"a new objective starts now", used, parsed::GoalObjective{"other", std::nullopt},
         goal("other", GoalStatus::Active, 1000)},
        {"an objective with no goal starts now", std::nullopt, parsed::GoalObjective{"aim", 3},
         goal("aim", GoalStatus::Active, 1000, 3)},
        {"a check counts one more and activates", used, parsed::GoalChecked{},
         [&] {
             Goal g = used;
             g.status = GoalStatus::Active;
             g.checks = 3;
             return g;
         }()},
        {"the first check counts 1", goal("aim", GoalStatus::Paused, 7), parsed::GoalChecked{},
         goal("aim", GoalStatus::Active, 7, 1)},
        {"a check without a goal is nothing", std::nullopt, parsed::GoalChecked{}, std::nullopt},
        {"checking leaves it", used, parsed::GoalAnswerEnded{}, used},
        {"checking leaves none", std::nullopt, parsed::GoalAnswerEnded{}, std::nullopt},
        {"cleared", used, parsed::GoalCleared{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(next_goal(c.current, parsed::GoalEvent{c.change}, 1000), c.next);
    }
}

class GoalMarkers : public morvellan_test::StoreTest {
protected:
    void SetUp() override { open(); }
};

TEST_F(GoalMarkers, OnlyReportsOnTheDismissedGoalAreDismissed) {
    MV_ASSERT_OK(store().set_app_state("dismissed-goal:c", "7:fix: the build"));
    struct Case {
        const char* name;
        std::string chat;
        parsed::GoalChange change;
        bool dismissed;
    } cases[] = {
        {"the same goal whole", "c", parsed::GoalReported{goal("fix: the build", GoalStatus::Active, 7)}, true},
        {"the same objective, another start", "c", parsed::GoalReported{goal("fix: the build", GoalStatus::Active, 8)},
         false},
        // The objective is all after the first colon, colons and all; the start is not compared.
        {"the objective set again", "c", parsed::GoalObjective{"fix: the build", 0}, true},
        {"another objective", "c", parsed::GoalObjective{"fix", 0}, false},
        {"a check", "c", parsed::GoalChecked{}, false},
        {"a clear", "c", parsed::GoalCleared{}, false},
        {"another chat", "d", parsed::GoalObjective{"fix: the build", 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_dismissed_event(store(), c.chat, parsed::GoalEvent{c.change}), c.dismissed);
    }
    MV_ASSERT_OK(store().set_app_state("dismissed-goal:e", "no colon"));
    EXPECT_FALSE(is_dismissed_event(store(), "e", parsed::GoalEvent{parsed::GoalObjective{"no colon", 0}}));
}

TEST_F(GoalMarkers, AClearOfTheHeldGoalIsConsumedOnceAndEmptiesTheMarker) {
    const Goal held = goal("aim", GoalStatus::Complete, 42);
    run::note_held_goal(store(), "c", held);
    EXPECT_EQ(store().get_app_state("held-goal:c"), std::optional<std::string>("42:aim"));
    const parsed::GoalEvent cleared{parsed::GoalCleared{}};
    EXPECT_FALSE(forget_held_goal(store(), "c", std::nullopt, cleared)) << "no current goal";
    EXPECT_FALSE(forget_held_goal(store(), "c", goal("aim", GoalStatus::Complete, 43), cleared)) << "another goal";
    EXPECT_FALSE(forget_held_goal(store(), "c", held, parsed::GoalEvent{parsed::GoalChecked{}})) << "not a clear";
    EXPECT_TRUE(forget_held_goal(store(), "c", held, cleared));
    EXPECT_EQ(store().get_app_state("held-goal:c"), std::optional<std::string>(""));
    EXPECT_FALSE(forget_held_goal(store(), "c", held, cleared)) << "forgotten already";
}

TEST_F(GoalMarkers, AfterADismissalReportsOfTheOldGoalAreIgnoredUntilANewObjective) {
    MV_ASSERT_OK(store().insert_threads({morvellan_test::chat("c")}));
    const Goal old = goal("aim", GoalStatus::Complete, 42);
    MV_ASSERT_OK(store().dismiss_goal("c", goal_signature(old)));
    const parsed::GoalEvent snapshot{parsed::GoalReported{goal("aim", GoalStatus::Active, 42)}};
    const parsed::GoalEvent set{parsed::GoalObjective{"aim", 0}};
    EXPECT_TRUE(is_goal_dismissed(store(), "c", old));
    EXPECT_TRUE(is_dismissed_event(store(), "c", snapshot));
    EXPECT_TRUE(is_dismissed_event(store(), "c", set)) << "whatever start it would get";
    EXPECT_FALSE(
        is_dismissed_event(store(), "c", parsed::GoalEvent{parsed::GoalReported{goal("aim", GoalStatus::Active, 43)}}));
    // "/goal resume" or a new objective empties the marker.
    MV_ASSERT_OK(clear_dismissed_goal(store(), "c"));
    EXPECT_EQ(sql("SELECT quote(value) FROM app_state WHERE key = 'dismissed-goal:c';"), "''\n");
    EXPECT_FALSE(is_goal_dismissed(store(), "c", old));
    EXPECT_FALSE(is_dismissed_event(store(), "c", snapshot));
    EXPECT_FALSE(is_dismissed_event(store(), "c", set));
}

TEST_F(GoalMarkers, AnEmptyOrUnreadableMarkerMatchesNoGoal) {
    // The column is TEXT NOT NULL, so a NULL cannot be stored; these can.
    struct Case {
        const char* name;
        const char* value;  // SQL
    } cases[] = {
        {"empty", "''"},
        {"a blob", "X'FFFE'"},
        {"a blob that reads as the goal", "CAST('42:x' AS BLOB)"},
        {"not UTF-8", "CAST(X'FF3A78' AS TEXT)"},
        {"not UTF-8 after the objective", "CAST(X'34323A78FF' AS TEXT)"},
    };
    const Goal current = goal("x", GoalStatus::Complete, 42);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql(std::string("INSERT OR REPLACE INTO app_state (key, value) VALUES ('dismissed-goal:c', ") + c.value +
            "), ('held-goal:c', " + c.value + ");");
        EXPECT_FALSE(is_goal_dismissed(store(), "c", current));
        EXPECT_FALSE(is_dismissed_event(store(), "c", parsed::GoalEvent{parsed::GoalReported{current}}));
        EXPECT_FALSE(is_dismissed_event(store(), "c", parsed::GoalEvent{parsed::GoalObjective{"x", 0}}));
        EXPECT_FALSE(is_dismissed_event(store(), "c", parsed::GoalEvent{parsed::GoalObjective{"", 0}}));
        EXPECT_FALSE(forget_held_goal(store(), "c", current, parsed::GoalEvent{parsed::GoalCleared{}}));
        EXPECT_FALSE(forget_held_goal(store(), "c", goal("", GoalStatus::Complete, 0),
                                      parsed::GoalEvent{parsed::GoalCleared{}}));
    }
    // The readable form of the same bytes does match, so the rows above were read and refused.
    sql("INSERT OR REPLACE INTO app_state (key, value) VALUES ('dismissed-goal:c', '42:x');");
    EXPECT_TRUE(is_goal_dismissed(store(), "c", current));
}

TEST_F(GoalMarkers, AFailedMarkerWriteIsLoggedAndGoesOn) {
    sql("CREATE TRIGGER refuse_held BEFORE INSERT ON app_state WHEN NEW.key GLOB 'held-goal:*' "
        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"
        "CREATE TRIGGER refuse_held_update BEFORE UPDATE ON app_state WHEN NEW.key GLOB 'held-goal:*' "
        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
    morvellan_test::LogCapture log;
    const Goal held = goal("aim", GoalStatus::Complete, 42);
    run::note_held_goal(store(), "c", held);
    EXPECT_NE(log.take().find("[warning] morvellan_server::orchestration::goal::run: failed to note a held goal: "),
              std::string::npos);
    EXPECT_EQ(store().get_app_state("held-goal:c"), std::nullopt);

    sql("DROP TRIGGER refuse_held; INSERT INTO app_state (key, value) VALUES ('held-goal:c', '42:aim');");
    // Consumed although the marker stays: the clear is still the held goal's.
    EXPECT_TRUE(forget_held_goal(store(), "c", held, parsed::GoalEvent{parsed::GoalCleared{}}));
    EXPECT_NE(log.take().find("[warning] morvellan_server::orchestration::goal::state: failed to forget a held goal: "),
              std::string::npos);
}

TEST(GoalControlMessage, OnlyTheThreeTextsTrimmedAreControlMessages) {
    struct Case {
        const char* text;
        bool control;
    } cases[] = {
        {"Stop the current goal.", true},
        {"  /goal clear\n", true},
        {"\t/compact ", true},
        {"\u00a0/compact\u3000", true},
        {"/goal  clear", false},
        {"/goal clear now", false},
        {"Stop the current goal", false},
        {"stop the current goal.", false},
        {"/Compact", false},
        {"/compact\x01", false},
        {"", false},
        {"   ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(is_control_message(c.text), c.control);
    }
}

TEST(ClaudeGoalStatus, WithoutATranscriptVerdictTheGoalIsPaused) {
    EXPECT_EQ(run::claude_goal_status("session-1", "aim"), GoalStatus::Paused);
}

}  // namespace
}  // namespace morvellan_server::orchestration::goal::state
