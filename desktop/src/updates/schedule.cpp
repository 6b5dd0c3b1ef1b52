#include "updates/schedule.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "logging/log.h"
#include "logging/thread.h"
#include "server.h"
#include "settings/groups.h"
#include "updates/state.h"
#include "updates/updates.h"

namespace morvellan::updates::schedule {

namespace ms = morvellan_server;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

constexpr std::uint32_t kDefaultMinutes = 10;

// Runs one scheduled check on its own thread and waits for it. False when it could not start.
bool run_one_check(const std::function<void()>& check, const ThreadStarter& start) {
    auto abnormal = std::make_shared<std::atomic<bool>>(false);
    ms::Result<std::thread> worker = start([check, abnormal] {
        try {
            check();
        } catch (...) {
            abnormal->store(true);
        }
    });
    if (!worker) {
        ms::logging::warn(kLogTarget, "update check could not start: " + worker.error());
        return false;
    }
    worker->join();
    if (abnormal->load()) ms::logging::warn(kLogTarget, "update check stopped");
    return true;
}

}  // namespace

ThreadStarter worker_threads() {
    return [](std::function<void()> body) { return ms::logging::start_thread("update-check", kLogTarget, body); };
}

bool check_due(const std::optional<system_clock::time_point>& last, system_clock::time_point now,
               std::uint32_t interval_minutes) {
    if (!last || now < *last) return true;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last);
    return elapsed.count() >= std::int64_t{interval_minutes} * 60;
}

std::uint32_t interval_minutes(const command_table::AppHandle& app) {
    auto server = app.state().get<ms::Server>();
    if (!server) return kDefaultMinutes;
    return ms::settings::update_interval_minutes(server->store->read_settings().updates);
}

void run_schedule(const command_table::AppHandle& app) {
    Rhythm rhythm;
    rhythm.sleep_until = [](steady_clock::time_point until) {
        std::this_thread::sleep_until(until);
        return true;
    };
    // The process's sleep never ends the loop.
    for (;;) run_schedule(app, rhythm);
}

void run_schedule(const command_table::AppHandle& app, const Rhythm& rhythm) {
    const ThreadStarter start = rhythm.start_thread ? rhythm.start_thread : worker_threads();
    const std::function<void()> check = rhythm.check ? rhythm.check : [app] { scheduled_check(app); };
    if (!rhythm.sleep_until(rhythm.monotonic() + rhythm.first_pause)) return;
    for (;;) {
        const command_table::AppHandle handle = app;
        if (auto updates = handle.state().get<Updates>()) {
            const std::uint32_t minutes =
                rhythm.interval_minutes ? rhythm.interval_minutes() : interval_minutes(handle);
            std::optional<system_clock::time_point> last;
            {
                std::lock_guard lock(updates->last_check_lock);
                last = updates->last_check;
            }
            if (check_due(last, rhythm.wall(), minutes)) run_one_check(check, start);
        }
        if (!rhythm.sleep_until(rhythm.monotonic() + rhythm.pause)) return;
    }
}

void scheduled_check(const command_table::AppHandle& app) {
    if (auto updates = app.state().get<Updates>()) state::run_check(*updates, app, false);
}

void requested_check(const command_table::AppHandle& app) {
    auto updates = app.state().get<Updates>();
    if (!updates) return;
    try {
        state::run_check(*updates, app, true);
    } catch (...) {
        ms::logging::warn(kLogTarget, "update check stopped");
    }
}

void start_requested_check(const command_table::AppHandle& app, const ThreadStarter& start) {
    ms::Result<std::thread> worker = start([app] { requested_check(app); });
    if (!worker) {
        ms::logging::warn(kLogTarget, "update check could not start: " + worker.error());
        return;
    }
    worker->detach();
}

}  // namespace morvellan::updates::schedule
