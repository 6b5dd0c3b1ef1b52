#include "checks/after_turn/after_turn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "checks/ops.h"
#include "checks/run.h"
#include "orchestration/output/stream.h"
#include "persistence/store/settings_changes.h"
#include "persistence/store/store_fixture.h"
#include "support/count.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "system/helpers.h"
#include "utf8/utf8.h"

namespace morvellan_server::checks::after_turn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orchestration::output::stream::EventTargets;
using types::CheckStatus;
using types::TurnChecks;

// Chat "c" of project "p1", whose folder is the test's "project" folder, with the replies
// "r0".."r7"; every checksRecorded is kept in order.
class ProjectChecksRecords : public morvellan_test::StoreTest {
protected:
    void SetUp() override {
        open();
        root_ = morvellan_test::test_dir() / "project";
        fs::create_directories(root_);
        MV_ASSERT_OK(store().update_settings(
            persistence::store::settings_changes::add_project(types::Project{"p1", "Project", root_.string()}, false)));
        types::Thread c = morvellan_test::chat("c", 1000, 0, std::string("p1"));
        for (int i = 0; i < 8; ++i) c.messages.push_back(morvellan_test::chat_message("r" + std::to_string(i), "done"));
        types::Thread loose = morvellan_test::chat("loose", 1000, 1, std::nullopt);
        types::Thread gone = morvellan_test::chat("gone", 1000, 1, std::string("p-gone"));
        MV_ASSERT_OK(store().insert_threads({c, loose, gone}));
        targets_.emplace(store(), [this](events::AgentEventPayload payload) {
            auto* checks = std::get_if<events::ChecksRecorded>(&payload.event);
            ASSERT_NE(checks, nullptr);
            {
                std::lock_guard lock(mutex_);
                seen_.push_back({payload.threadId, checks->messageId, checks->checks});
            }
            if (checks->checks.status != CheckStatus::Running) finished_.raise();
        });
    }
    void set_checks(bool after_every_task, std::optional<bool> project) {
        auto settings = store().read_settings();
        settings.checks.afterEveryTask = after_every_task;
        settings.checks.projects.clear();
        if (project) settings.checks.projects["p1"] = *project;
        MV_ASSERT_OK(store().update_settings(persistence::store::settings_changes::replace_settings(settings)));
    }
    void package(const std::string& test_script) {
        morvellan_test::write_file(root_ / "package.json", R"({"scripts":{"test":)" + json_text(test_script) + "}}");
    }
    static std::string json_text(const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }
    void run(bool forced, std::string_view reply = "r0", std::chrono::milliseconds limit = 60s) {
        run_project_checks(checks_targets(), "c", reply, forced, limit);
    }
    CheckTargets checks_targets() { return {store(), recorder()}; }
    Recorder recorder() { return orchestration::output::stream::recorder(*targets_); }
    struct Seen {
        std::string chat;
        std::string reply;
        TurnChecks checks;
    };
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::optional<TurnChecks> stored(std::string_view reply) {
        const auto chat = store().find_thread("c");
        for (const auto& message : chat->messages)
            if (message.id == reply) return message.checks;
        return std::nullopt;
    }

    fs::path root_;
    std::optional<EventTargets> targets_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
    morvellan_test::Count finished_;
};

TEST_F(ProjectChecksRecords, NoCheckCommand) {
    set_checks(true, std::nullopt);
    run(false);
    EXPECT_TRUE(seen().empty()) << "after a turn a project without a command records nothing";
    run(true);
    const auto all = seen();
    ASSERT_EQ(all.size(), 1u);
    const TurnChecks checks = all[0].checks;
    EXPECT_EQ(checks.status, CheckStatus::NotRun);
    EXPECT_EQ(checks.note, std::string(ops::kNoCheckCommand));
    EXPECT_EQ(checks.command, std::nullopt);
    EXPECT_TRUE(checks.enabled);
    EXPECT_GT(checks.at, 0u);
    EXPECT_EQ(stored("r0"), checks);
}

TEST_F(ProjectChecksRecords, QuietEnds) {
    package("true");
    set_checks(false, std::nullopt);
    run(false);
    set_checks(true, false);
    run(false);
    run_project_checks(checks_targets(), "loose", "loose-m0", true, 60s);
    run_project_checks(checks_targets(), "gone", "gone-m0", true, 60s);
    run_project_checks(checks_targets(), "nobody", "x", true, 60s);
    EXPECT_TRUE(seen().empty());
}

TEST_F(ProjectChecksRecords, OutcomesOfARun) {
    std::string thirty = "exit 1";
    for (int i = 29; i >= 0; --i) thirty = "echo 'FAILED t" + std::to_string(i) + " - boom'; " + thirty;
    struct Row {
        std::string script;
        CheckStatus status;
        std::optional<std::uint32_t> tests;
        std::optional<std::string> note;
        std::size_t failures;
    };
    const std::vector<Row> rows{
        {"echo '  0 passing'", CheckStatus::NotRun, 0, std::string(kZeroTests), 0},
        {"echo fine", CheckStatus::Passed, std::nullopt, std::nullopt, 0},
        {"echo '# tests 3'", CheckStatus::Passed, 3, std::nullopt, 0},
        {thirty, CheckStatus::Failed, std::nullopt, std::nullopt, 12},
        {"echo 'no tests ran in 0.00s'; exit 5", CheckStatus::Failed, 0, std::nullopt, 0},
    };
    set_checks(false, std::nullopt);
    int reply = 0;
    for (const auto& row : rows) {
        package(row.script);
        const std::string id = "r" + std::to_string(reply++);
        run(true, id);
        const auto all = seen();
        ASSERT_GE(all.size(), 2u) << row.script;
        const TurnChecks& running = all[all.size() - 2].checks;
        const TurnChecks& done = all.back().checks;
        EXPECT_EQ(running.status, CheckStatus::Running) << row.script;
        EXPECT_EQ(running.command, "npm test");
        EXPECT_EQ(running.at, done.at);
        EXPECT_FALSE(done.enabled) << "checks are off, the run was asked for";
        EXPECT_EQ(done.status, row.status) << row.script;
        EXPECT_EQ(done.command, "npm test");
        EXPECT_EQ(done.tests, row.tests) << row.script;
        EXPECT_EQ(done.note, row.note) << row.script;
        EXPECT_EQ(done.failures.size(), row.failures) << row.script;
        EXPECT_TRUE(done.output && done.output->find("> test") != std::string::npos) << row.script;
        EXPECT_EQ(stored(id), done);
    }
    EXPECT_EQ(seen()[7].checks.failures.front(), (types::CheckFailure{"t0", "boom"}));
}

TEST_F(ProjectChecksRecords, TheTimeLimitStoresNoFailures) {
    set_checks(true, std::nullopt);
    package("echo 'FAILED t - boom'; sleep 300");
    run(false, "r0", 1s);
    const auto all = seen();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].checks.status, CheckStatus::TimedOut);
    EXPECT_EQ(all[1].checks.note,
              "It was still running after 5 minutes, so it was stopped, and whether it would have passed is unknown.");
    EXPECT_TRUE(all[1].checks.failures.empty());
    EXPECT_TRUE(all[1].checks.enabled);
}

TEST_F(ProjectChecksRecords, ARunThatCannotStartIsNotRunWithItsError) {
    set_checks(true, std::nullopt);
    package("true");
    // A shell that is no program: the start fails.
    morvellan_test::write_file(morvellan_test::test_dir() / "no-shell", "not a program\n");
    morvellan_test::ScopedEnv shell("SHELL", (morvellan_test::test_dir() / "no-shell").string());
    run(false);
    const auto all = seen();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].checks.status, CheckStatus::NotRun);
    EXPECT_EQ(all[1].checks.command, "npm test");
    ASSERT_TRUE(all[1].checks.note);
    EXPECT_TRUE(all[1].checks.note->starts_with(run::kDidNotStart)) << *all[1].checks.note;
    EXPECT_EQ(all[1].checks.durationMs, 0u);
}

TEST(ProjectChecksOutput, StoredOutputKeepsItsEndFromACharacterBoundary) {
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += std::string(99, 'a' + i % 26) + "\n";
    ASSERT_EQ(lines.size(), 20'000u);
    const std::string trimmed = lines.substr(0, lines.size() - 1);
    EXPECT_EQ(stored_output(lines),
              "\u202637 earlier lines, the end follows\u2026\n" + trimmed.substr(trimmed.size() - 16'384));

    std::string wide;
    while (wide.size() < (1u << 20)) wide += "\u20ac";
    const auto kept = stored_output(wide + " \n\t");
    ASSERT_TRUE(kept);
    EXPECT_TRUE(utf8::is_valid(*kept));
    EXPECT_EQ(kept->substr(kept->find('\n') + 1).size(), 16'383u) << "the cut moved to the next character";
    EXPECT_TRUE(kept->starts_with("\u20261 earlier lines")) << kept->substr(0, 40);

    EXPECT_EQ(stored_output(" \n "), std::nullopt);
    EXPECT_EQ(stored_output("short\n"), "short");
}

// Two requests for one reply: one runs, the other is refused until the first has ended.
TEST_F(ProjectChecksRecords, ClaimsOfOneReplyExcludeEachOther) {
    auto first = claim_running("r0");
    ASSERT_TRUE(first);
    EXPECT_FALSE(claim_running("r0"));
    EXPECT_TRUE(claim_running("r1")) << "another reply is free; its guard ends at once";
    EXPECT_TRUE(claim_running("r1"));
    first.reset();
    EXPECT_TRUE(claim_running("r0"));
    try {
        auto held = claim_running("r2");
        ASSERT_TRUE(held);
        throw std::runtime_error("the holder fails");
    } catch (const std::runtime_error&) {}
    EXPECT_TRUE(claim_running("r2")) << "a holder that threw released its claim";
}

TEST_F(ProjectChecksRecords, EightRepliesRunAtOnce) {
    set_checks(true, std::nullopt);
    // Each run waits until all eight have started, so they can only finish together.
    package("touch \"started.$$\"; while [ \"$(ls started.* | wc -l)\" -lt 8 ]; do sleep 0.05; done; echo '# tests 1'");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        auto guard = claim_running("r" + std::to_string(i));
        ASSERT_TRUE(guard);
        start_project_checks(CheckThread{nullptr, store(), recorder(), "c", "r" + std::to_string(i), false, 60s},
                             std::move(*guard), [&](std::function<void()> body) {
                                 threads.emplace_back(std::move(body));
                                 return Status();
                             });
    }
    EXPECT_TRUE(finished_.wait_for(8, 60s));
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < 8; ++i) {
        const std::string id = "r" + std::to_string(i);
        EXPECT_EQ(stored(id)->status, CheckStatus::Passed) << id;
        EXPECT_TRUE(claim_running(id)) << "the thread released " << id;
    }
}

TEST_F(ProjectChecksRecords, ACheckThreadThatCannotStartReleasesItsClaim) {
    set_checks(true, std::nullopt);
    package("true");
    auto guard = claim_running("r0");
    ASSERT_TRUE(guard);
    start_project_checks(CheckThread{nullptr, store(), recorder(), "c", "r0", false, 60s}, std::move(*guard),
                         [](std::function<void()>) { return Status(fail("Resource temporarily unavailable")); });
    EXPECT_TRUE(claim_running("r0"));
    const auto all = seen();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].checks.status, CheckStatus::NotRun);
    EXPECT_EQ(all[0].checks.note, "The check command didn't start: Resource temporarily unavailable");
    EXPECT_TRUE(all[0].checks.enabled);
    EXPECT_EQ(stored("r0"), all[0].checks);
}

}  // namespace
}  // namespace morvellan_server::checks::after_turn
