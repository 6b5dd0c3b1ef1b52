// The update state, its status and event, the admission of a check and the restart into an
// update, without a server.
#include "updates/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/command_server.h"
#include "commands/register.h"
#include "json/codec.h"
#include "json/value.h"
#include "shell/exit_request.h"
#include "support/result_assert.h"
#include "updates/harness.h"

namespace morvellan::updates::state {
namespace {

using Json = morvellan_server::json::Value;

std::string text_of(const UpdateState& state) { return morvellan_server::json::to_text(state); }

TEST(UpdateState, EachStateHasItsForm) {
    struct Case {
        UpdateState state;
        const char* json;
    };
    const Case cases[] = {
        {Idle{}, R"({"status":"idle"})"},
        {Checking{}, R"({"status":"checking"})"},
        {UpToDate{}, R"({"status":"upToDate"})"},
        {Available{"26.12.0"}, R"({"status":"available","version":"26.12.0"})"},
        {Downloading{"26.12.0", 0, std::nullopt},
         R"({"status":"downloading","version":"26.12.0","downloaded":0,"total":null})"},
        {Downloading{"26.12.0", 10000, 1000000},
         R"({"status":"downloading","version":"26.12.0","downloaded":10000,"total":1000000})"},
        {Ready{"26.12.0"}, R"({"status":"ready","version":"26.12.0"})"},
        {Failed{"The download does not match its checksum."},
         R"({"status":"failed","message":"The download does not match its checksum."})"},
    };
    for (const Case& c : cases) EXPECT_EQ(text_of(c.state), c.json);
    EXPECT_EQ(morvellan_server::json::to_text(InstallResult{Busy{2}}), R"({"result":"busy","running":2})");
    EXPECT_EQ(morvellan_server::json::to_text(InstallResult{Nothing{}}), R"({"result":"nothing"})");
    EXPECT_EQ(morvellan_server::json::to_text(InstallResult{Restarting{}}), R"({"result":"restarting"})");
}

TEST(UpdateState, EveryChangeIsEmittedWithTheWholeStatus) {
    UpdateApp u;
    u.can_install = false;
    EXPECT_EQ(snapshot_state(*u.updates), std::nullopt);
    set_state(*u.updates, u.app, Checking{});
    {
        std::lock_guard lock(u.updates->notes_lock);
        u.updates->notes = "Fixes.\n";
    }
    u.can_install = true;  // asked afresh on every status
    set_state(*u.updates, u.app, Downloading{"26.12.0", 5, std::nullopt});
    EXPECT_EQ(
        u.log->payloads(),
        (std::vector<std::string>{
            R"({"currentVersion":"26.11.10","canInstall":false,"state":{"status":"checking"},"notes":null})",
            R"({"currentVersion":"26.11.10","canInstall":true,"state":{"status":"downloading","version":"26.12.0","downloaded":5,"total":null},"notes":"Fixes.\n"})"}));
    ASSERT_TRUE(snapshot_state(*u.updates));
    EXPECT_EQ(text_of(*snapshot_state(*u.updates)),
              R"({"status":"downloading","version":"26.12.0","downloaded":5,"total":null})");
}

TEST(UpdateState, AnEventCutsLongNotesAtACharacterAndTheStatusGivesThemWhole) {
    UpdateApp u;
    // Two-byte characters, so a cut by bytes alone would split one.
    std::string notes = "a";
    while (notes.size() < 3 * kEventNotesCap) notes += "\xc3\xa9";
    {
        std::lock_guard lock(u.updates->notes_lock);
        u.updates->notes = notes;
    }
    set_state(*u.updates, u.app, Downloading{"26.12.0", 5, std::nullopt});
    ASSERT_EQ(u.log->payloads().size(), 1u);
    const std::string sent = Json::parse(u.log->payloads()[0])["notes"].get<std::string>();
    EXPECT_LE(sent.size(), kEventNotesCap);
    EXPECT_GE(sent.size(), kEventNotesCap - 4);
    ASSERT_TRUE(sent.ends_with("\u2026"));
    EXPECT_TRUE(notes.starts_with(sent.substr(0, sent.size() - 3)));
    EXPECT_EQ(current_status(*u.updates, u.app).notes, notes);

    // Notes of exactly the cap go whole.
    notes.resize(kEventNotesCap - 1);
    notes += "z";
    {
        std::lock_guard lock(u.updates->notes_lock);
        u.updates->notes = notes;
    }
    set_state(*u.updates, u.app, Checking{});
    EXPECT_EQ(Json::parse(u.log->payloads().back())["notes"], notes);
}

TEST(UpdateState, AFailedEmitStillStoresTheState) {
    UpdateApp u;
    u.app.state().manage(std::make_shared<commands::support::Emitter>(commands::support::Emitter{
        [](std::string_view, std::string) { throw std::runtime_error("the page is gone"); }}));
    set_state(*u.updates, u.app, UpToDate{});
    EXPECT_EQ(text_of(current_status(*u.updates, u.app).state), R"({"status":"upToDate"})");
    u.app.state().manage(std::make_shared<commands::support::Emitter>());
    set_state(*u.updates, u.app, Checking{});
    EXPECT_EQ(text_of(current_status(*u.updates, u.app).state), R"({"status":"checking"})");
}

class UpdateStateCommands : public ::testing::Test {
protected:
    void SetUp() override { MV_ASSERT_OK(commands::register_commands(table_)); }

    command_table::Answer call(const std::string& command, const std::string& args) {
        return commands::call_at_once(table_, command, args, share());
    }
    std::shared_ptr<command_table::ManagedState> share() {
        // The table's calls carry a handle over the same managed state as the test's.
        return std::shared_ptr<command_table::ManagedState>(&u_.app.state(), [](command_table::ManagedState*) {});
    }

    UpdateApp u_;
    command_table::CommandTable table_;
    int exits_ = 0;
};

TEST_F(UpdateStateCommands, StatusBeforeAnyCheckIsIdle) {
    for (const bool can : {false, true}) {
        u_.can_install = can;
        const command_table::Answer answer = call("update_status", "{}");
        EXPECT_TRUE(answer.resolved);
        EXPECT_EQ(answer.json, std::string(R"({"currentVersion":"26.11.10","canInstall":)") + (can ? "true" : "false") +
                                   R"(,"state":{"status":"idle"},"notes":null})");
    }
    EXPECT_TRUE(u_.log->payloads().empty());
}

TEST_F(UpdateStateCommands, RestartActsOnlyOnAReadyUpdate) {
    u_.app.state().manage(std::make_shared<shell::ExitRequest>(shell::ExitRequest{[this] { ++exits_; }}));
    const std::optional<UpdateState> not_ready[] = {
        std::nullopt, Checking{}, UpToDate{}, Available{"2.0.0"}, Downloading{"2.0.0", 1, 2}, Failed{"x"}};
    for (const auto& state : not_ready) {
        {
            std::lock_guard lock(u_.updates->state_lock);
            u_.updates->state = state;
        }
        for (const char* args : {R"({"force":false})", R"({"force":true})"}) {
            const command_table::Answer answer = call("restart_to_update", args);
            EXPECT_EQ(answer.json, R"({"result":"nothing"})");
        }
    }
    EXPECT_EQ(exits_, 0);
    EXPECT_FALSE(u_.updates->restart.load());
    EXPECT_FALSE(call("restart_to_update", "{}").resolved);  // force is required

    // No Server is managed here: no turn runs, so a ready update restarts at once.
    set_state(*u_.updates, u_.app, Ready{"2.0.0"});
    EXPECT_EQ(call("restart_to_update", R"({"force":false})").json, R"({"result":"restarting"})");
    EXPECT_EQ(exits_, 1);
    EXPECT_TRUE(u_.updates->restart.load());
}

TEST(UpdateState, RestartWaitsForRunningTurnsUnlessForced) {
    UpdateApp u;
    set_state(*u.updates, u.app, Ready{"2.0.0"});
    int exits = 0;
    int counted = 0;
    const auto two = [&]() -> std::uint64_t {
        ++counted;
        return 2;
    };
    const auto exit = [&] { ++exits; };
    EXPECT_EQ(morvellan_server::json::to_text(restart_to_update(*u.updates, two, false, exit)),
              R"({"result":"busy","running":2})");
    EXPECT_FALSE(u.updates->restart.load());
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(morvellan_server::json::to_text(restart_to_update(*u.updates, two, true, exit)),
              R"({"result":"restarting"})");
    EXPECT_TRUE(u.updates->restart.load());
    EXPECT_EQ(exits, 1);
    // Not ready: the turns are not even counted.
    {
        std::lock_guard lock(u.updates->state_lock);
        u.updates->state = Failed{"x"};
    }
    counted = 0;
    EXPECT_EQ(morvellan_server::json::to_text(restart_to_update(*u.updates, two, false, exit)),
              R"({"result":"nothing"})");
    EXPECT_EQ(counted, 0);
}

// A check that finds another running: user requests mark it and may show "checking"; scheduled
// ones leave everything alone.
TEST(UpdateState, ACheckWhileAnotherRunsOnlyLeavesItsMark) {
    struct Case {
        std::optional<UpdateState> before;
        bool announce;
        std::optional<std::string> after;  // none: unchanged
    };
    const Case cases[] = {
        {std::nullopt, true, R"({"status":"checking"})"},
        {UpToDate{}, true, R"({"status":"checking"})"},
        {Failed{"x"}, true, R"({"status":"checking"})"},
        {Checking{}, true, std::nullopt},
        {Available{"2.0.0"}, true, std::nullopt},
        {Downloading{"2.0.0", 1, std::nullopt}, true, std::nullopt},
        {Ready{"2.0.0"}, true, std::nullopt},
        {std::nullopt, false, std::nullopt},
        {Failed{"x"}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        UpdateApp u;
        u.configure([](UpdateConfig& config) { config.endpoint = "https://127.0.0.1:1"; });
        {
            std::lock_guard lock(u.updates->state_lock);
            u.updates->state = c.before;
        }
        u.updates->checking = true;
        run_check(*u.updates, u.app, c.announce);
        EXPECT_TRUE(u.updates->checking.load());
        EXPECT_EQ(u.updates->announce.load(), c.announce);
        const auto now = snapshot_state(*u.updates);
        const std::string before = c.before ? text_of(*c.before) : "none";
        if (c.after) {
            ASSERT_TRUE(now) << before;
            EXPECT_EQ(text_of(*now), *c.after) << before;
            EXPECT_EQ(u.log->states(), std::vector<std::string>{*c.after}) << before;
        } else {
            EXPECT_EQ(now ? text_of(*now) : "none", before);
            EXPECT_TRUE(u.log->payloads().empty()) << before;
        }
        std::lock_guard lock(u.updates->last_check_lock);
        EXPECT_FALSE(u.updates->last_check) << "a check that did not run records no start";
    }
}

TEST(UpdateState, AReadyUpdateAsksNoServerAndStillRecordsTheCheck) {
    for (const bool announce : {false, true}) {
        UpdateApp u;
        u.configure([](UpdateConfig& config) { config.endpoint = "https://127.0.0.1:1"; });
        set_state(*u.updates, u.app, Ready{"2.0.0"});
        u.log->clear();
        run_check(*u.updates, u.app, announce);
        EXPECT_EQ(text_of(*snapshot_state(*u.updates)), R"({"status":"ready","version":"2.0.0"})");
        EXPECT_TRUE(u.log->payloads().empty());
        EXPECT_FALSE(u.updates->checking.load());
        EXPECT_FALSE(u.updates->announce.load());
        std::lock_guard lock(u.updates->last_check_lock);
        EXPECT_TRUE(u.updates->last_check);
    }
}

TEST(UpdateState, TheFlagsClearOnEveryWayOut) {
    UpdateApp u;
    u.configure([](UpdateConfig& config) { config.endpoint = "https://127.0.0.1:1"; });
    // An unreachable server: the announced check fails.
    run_check(*u.updates, u.app, true);
    EXPECT_FALSE(u.updates->checking.load());
    EXPECT_FALSE(u.updates->announce.load());
    const auto failed = snapshot_state(*u.updates);
    ASSERT_TRUE(failed);
    EXPECT_THAT(text_of(*failed), ::testing::HasSubstr("Could not reach the update server: "));

    // The package-kind query throws while the check shows "checking": the exception passes on,
    // and a later check runs.
    u.configure([](UpdateConfig& config) {
        config.can_install = []() -> bool { throw std::runtime_error("the shell is gone"); };
    });
    EXPECT_THROW(run_check(*u.updates, u.app, true), std::runtime_error);
    EXPECT_FALSE(u.updates->checking.load());
    EXPECT_FALSE(u.updates->announce.load());
    u.configure([](UpdateConfig& config) { config.can_install = [] { return false; }; });
    u.log->clear();
    run_check(*u.updates, u.app, true);
    EXPECT_EQ(u.log->states().size(), 2u) << "checking, then failed";
}

}  // namespace
}  // namespace morvellan::updates::state
