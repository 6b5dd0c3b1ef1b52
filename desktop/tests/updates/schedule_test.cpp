// When update checks run, on clocks the test moves: the first check, the interval from the
// settings, the user's checks, a clock set back, a check that throws and a thread refused.
#include "updates/schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/command_server.h"
#include "commands/support/emitter.h"
#include "server.h"
#include "support/log_capture.h"
#include "support/result_assert.h"
#include "updates/harness.h"

namespace morvellan::updates::schedule {
namespace {

namespace ms = morvellan_server;
using std::chrono::seconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The schedule's clocks, moved only by its own sleeps: seconds since its start on the monotonic
// clock, the wall clock running alongside (set back or forward by `shift`). Moments between two
// sleeps run what a test planned for them (a user's check, a change of the clock) at their time.
class Clocks {
public:
    explicit Clocks(seconds until) : until_(until) {}

    // Runs `what` when the schedule's time passes `at`.
    void at(seconds when, std::function<void()> what) { planned_.emplace(when, std::move(what)); }
    void shift(seconds by) { offset_ += by; }
    seconds now() const { return now_; }
    system_clock::time_point wall() const { return wall_start_ + now_ + offset_; }

    Rhythm rhythm() {
        Rhythm r;
        r.wall = [this] { return wall(); };
        r.monotonic = [this] { return mono_start_ + now_; };
        r.sleep_until = [this](steady_clock::time_point until) {
            const seconds target = std::chrono::duration_cast<seconds>(until - mono_start_);
            while (!planned_.empty() && planned_.begin()->first <= target && planned_.begin()->first <= until_) {
                auto next = planned_.extract(planned_.begin());
                now_ = next.key();
                next.mapped()();
            }
            if (target > until_) return false;
            now_ = target;
            return true;
        };
        return r;
    }

private:
    const steady_clock::time_point mono_start_ = steady_clock::now();
    const system_clock::time_point wall_start_ = system_clock::now();
    seconds now_{0};
    seconds offset_{0};
    seconds until_;
    std::multimap<seconds, std::function<void()>> planned_;
};

// One schedule on its clocks, with checks that record their moments as the real one does: its
// start becomes the last check.
struct ScheduleRun {
    explicit ScheduleRun(seconds until = seconds(3700)) : clocks(until) {}

    void record(std::vector<seconds>& into) {
        into.push_back(clocks.now());
        std::lock_guard lock(u.updates->last_check_lock);
        u.updates->last_check = clocks.wall();
    }
    void user_check_at(seconds when) {
        clocks.at(when, [this] { record(user_checks); });
    }
    // The scheduled checks' moments; `adjust` changes the rhythm first (a fixed interval unless it
    // says otherwise).
    std::vector<seconds> run(const std::function<void(Rhythm&)>& adjust = {}, bool recorded = true) {
        std::vector<seconds> checks;
        Rhythm rhythm = clocks.rhythm();
        rhythm.interval_minutes = [] { return 10u; };
        if (recorded) rhythm.check = [this, &checks] { record(checks); };
        if (adjust) adjust(rhythm);
        run_schedule(u.app, rhythm);
        return checks;
    }

    UpdateApp u;
    Clocks clocks;
    std::vector<seconds> user_checks;
};

std::vector<seconds> secs(std::initializer_list<int> values) {
    std::vector<seconds> out;
    for (const int v : values) out.emplace_back(v);
    return out;
}

TEST(UpdateSchedule, TheIntervalComesFromTheSettingsClampedAndReadAtEveryEvaluation) {
    struct Case {
        std::uint32_t minutes;
        std::optional<int> ten_minutes_from;  // the settings changed to 10 at this moment
        std::vector<seconds> checks;
    };
    const Case cases[] = {
        {0, std::nullopt, secs({30, 630, 1230, 1830, 2430, 3030, 3630})},
        {5, std::nullopt, secs({30, 630, 1230, 1830, 2430, 3030, 3630})},
        {15, std::nullopt, secs({30, 930, 1830, 2730, 3630})},
        {90, std::nullopt, secs({30, 3630})},
        {90, 700, secs({30, 750, 1350, 1950, 2550, 3150})},
    };
    for (const Case& c : cases) {
        MV_ASSERT_OK_AND_ASSIGN(auto server, commands::quiet_server());
        ms::settings::Settings settings = server->store->read_settings();
        settings.updates.checkEveryMinutes = c.minutes;
        MV_ASSERT_OK(server->save_settings(settings));
        ScheduleRun run;
        run.u.app.state().manage<ms::Server>(server);
        if (c.ten_minutes_from) {
            run.clocks.at(seconds(*c.ten_minutes_from), [&] {
                settings.updates.checkEveryMinutes = 10;
                MV_EXPECT_OK(server->save_settings(settings));
            });
        }
        EXPECT_EQ(run.run([](Rhythm& r) { r.interval_minutes = nullptr; }), c.checks) << c.minutes << " minutes";
    }
    ScheduleRun without_server;
    EXPECT_EQ(interval_minutes(without_server.u.app), 10u);
}

TEST(UpdateSchedule, AUserCheckPushesTheNextScheduledOneBackAWholeInterval) {
    struct Case {
        int user_at;
        std::vector<seconds> scheduled;
    };
    // Inside the first 30 s the first scheduled check waits for the interval; at 5 min the next
    // one comes about 10 min after the user's, on the 60 s rhythm.
    const Case cases[] = {{10, secs({630, 1230, 1830, 2430, 3030, 3630})},
                          {300, secs({30, 930, 1530, 2130, 2730, 3330})}};
    for (const Case& c : cases) {
        ScheduleRun run;
        run.user_check_at(seconds(c.user_at));
        EXPECT_EQ(run.run(), c.scheduled) << "user check at " << c.user_at;
        EXPECT_EQ(run.user_checks, secs({c.user_at}));
    }
}

TEST(UpdateSchedule, AClockSetBackChecksOnceAndTheRhythmGoesOn) {
    ScheduleRun run;
    run.clocks.at(seconds(1000), [&] { run.clocks.shift(-std::chrono::hours(1)); });
    // Forward, the next evaluation finds the interval passed and checks once.
    run.clocks.at(seconds(2000), [&] { run.clocks.shift(std::chrono::hours(5)); });
    EXPECT_EQ(run.run(), secs({30, 630, 1050, 1650, 2010, 2610, 3210}));
}

TEST(UpdateSchedule, AThrowingCheckGivesOneWarningClearsItsFlagsAndTheScheduleGoesOn) {
    morvellan_test::LogCapture log;
    // The real check records the real clock's time, which stands still here: one evaluation past
    // the interval is as far as this run looks.
    ScheduleRun run(seconds(650));
    // The page's emitter throws what is no std::exception, inside the real check's first state
    // change: a user's request was marked before the scheduled check began.
    run.u.app.state().manage(std::make_shared<commands::support::Emitter>(
        commands::support::Emitter{[](std::string_view, std::string) { throw 42; }}));
    run.u.updates->announce.store(true);
    run.run({}, false);
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, "update check stopped"), 1u) << text;
    EXPECT_FALSE(run.u.updates->checking.load());
    EXPECT_FALSE(run.u.updates->announce.load());
    // The check at 630 s ran to its end: the test's configuration has no update server.
    EXPECT_EQ(count_of(text, "update check failed: Could not reach the update server"), 1u) << text;
}

TEST(UpdateSchedule, ARefusedThreadIsLoggedAndTriedAgainAtTheNextEvaluation) {
    morvellan_test::LogCapture log;
    ScheduleRun run;
    int refusals = 2;
    const auto checks = run.run([&](Rhythm& r) {
        r.start_thread = [&, real = worker_threads()](std::function<void()> body) -> ms::Result<std::thread> {
            if (refusals > 0) {
                --refusals;
                return ms::fail("Resource temporarily unavailable (os error 11)");
            }
            return real(std::move(body));
        };
    });
    EXPECT_EQ(checks, secs({150, 750, 1350, 1950, 2550, 3150}));
    EXPECT_EQ(count_of(log.text(),
                       "[warning] morvellan_lib::updates::schedule: update check could not start: "
                       "Resource temporarily unavailable (os error 11)\n"),
              2u)
        << log.text();
}

TEST(UpdateSchedule, ARequestedCheckWhoseThreadIsRefusedOnlyLogs) {
    morvellan_test::LogCapture log;
    UpdateApp u;
    start_requested_check(u.app, [](std::function<void()>) -> ms::Result<std::thread> {
        return ms::fail("Resource temporarily unavailable (os error 11)");
    });
    EXPECT_NE(log.text().find("update check could not start: Resource temporarily unavailable (os error 11)"),
              std::string::npos);
    EXPECT_FALSE(u.updates->last_check);
    EXPECT_TRUE(u.log->payloads().empty());
    // A thread that starts runs the check as the user asked for it.
    start_requested_check(u.app);
    ASSERT_TRUE(u.log->wait_for("Could not reach the update server"));
    for (int i = 0; i < 6000 && u.updates->checking.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(u.updates->checking.load());
}

TEST(UpdateScheduleDue, DueByTheWallClock) {
    const system_clock::time_point t0 = system_clock::now();
    struct Case {
        std::optional<system_clock::time_point> last;
        system_clock::time_point now;
        bool due;
    };
    const Case cases[] = {
        {std::nullopt, t0, true},
        {t0, t0 + seconds(599), false},
        {t0, t0 + std::chrono::milliseconds(599'999), false},
        {t0, t0 + seconds(600), true},
        {t0, t0 - std::chrono::milliseconds(1), true},
    };
    for (const Case& c : cases) EXPECT_EQ(check_due(c.last, c.now, 10), c.due);
}

}  // namespace
}  // namespace morvellan::updates::schedule
