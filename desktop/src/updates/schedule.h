// When update checks run: the schedule thread (30 s after start, then whenever the interval has
// passed since the last check began, looked at every 60 s), and the check the user asks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "command_table/state.h"
#include "result.h"

namespace morvellan::updates::schedule {

inline constexpr std::string_view kLogTarget = "morvellan_lib::updates::schedule";

// Starts one check's worker thread; fails with the system's text when none can start.
using ThreadStarter = std::function<morvellan_server::Result<std::thread>(std::function<void()> body)>;

// A named worker thread of the process.
ThreadStarter worker_threads();

// What the schedule runs on. The defaults are the process's own; a test gives its clocks and its
// check, so no rule needs real waiting.
struct Rhythm {
    std::function<std::chrono::system_clock::time_point()> wall = std::chrono::system_clock::now;
    std::function<std::chrono::steady_clock::time_point()> monotonic = std::chrono::steady_clock::now;
    // Pauses until the monotonic clock reaches the time. False ends the schedule (only a test's
    // clock says so; the process's never does).
    std::function<bool(std::chrono::steady_clock::time_point)> sleep_until;
    std::chrono::seconds first_pause{30};
    std::chrono::seconds pause{60};
    // The interval in minutes, read afresh at every evaluation; empty: the settings' clamped
    // checkEveryMinutes (10 while no Server is managed).
    std::function<std::uint32_t()> interval_minutes;
    // One scheduled check's body; empty: scheduled_check.
    std::function<void()> check;
    // Empty: worker_threads().
    ThreadStarter start_thread;
};

// Whether a check is due: none yet, the wall clock set back before the last one, or the whole
// seconds since it reaching the interval.
bool check_due(const std::optional<std::chrono::system_clock::time_point>& last,
               std::chrono::system_clock::time_point now, std::uint32_t interval_minutes);

// The settings' checkEveryMinutes clamped to 10..60, from a fresh copy; 10 without a Server.
std::uint32_t interval_minutes(const command_table::AppHandle& app);

// The schedule thread's body: never returns.
[[noreturn]] void run_schedule(const command_table::AppHandle& app);

// The same loop on `rhythm`; returns only when its sleep says so. A due check runs on a thread of
// its own, waited for: one that throws gives the one warning "update check stopped", one that
// cannot start gives "update check could not start: {cause}", and the loop goes on either way.
void run_schedule(const command_table::AppHandle& app, const Rhythm& rhythm);

// One scheduled check (announce false); what the check throws passes on.
void scheduled_check(const command_table::AppHandle& app);

// One check the user asked for (announce true); catches everything: "update check stopped".
void requested_check(const command_table::AppHandle& app);

// The body of check_for_updates: requested_check on a thread of its own that nobody waits for. A
// thread that cannot start is logged ("update check could not start: {cause}") and the call still
// answers; the schedule tries again at its next evaluation.
void start_requested_check(const command_table::AppHandle& app, const ThreadStarter& start = worker_threads());

}  // namespace morvellan::updates::schedule
