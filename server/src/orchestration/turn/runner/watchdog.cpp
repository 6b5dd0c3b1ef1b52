#include "orchestration/turn/runner/watchdog.h"

#include <thread>

#include "orchestration/turn/process/threads.h"
#include "orchestration/turn/process/timings.h"
#include "system/time.h"

namespace morvellan_server::orchestration::turn::runner {
namespace {

bool has_live_task(const types::Thread& thread) {
    for (const types::Message& message : thread.messages) {
        for (const auto& task : message.background) {
            if (task.status == types::BackgroundTaskStatus::Running ||
                task.status == types::BackgroundTaskStatus::Waiting) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

WatchdogStep watchdog_check(const WatchdogContext& context) {
    const AgentSession& session = *context.session;
    if (session.exited->load()) return WatchdogStep::Stop;
    if (!session.turn_finished.load()) return WatchdogStep::Wait;
    const auto thread = context.find_thread(session.chat_id);
    if (!thread) return WatchdogStep::Wait;
    std::uint64_t last_activity = 0;
    // A message not finished yet (one just sent, whose delivery may be under way) counts from when
    // it was made, not as idle since 1970.
    if (!thread->messages.empty()) {
        const types::Message& last = thread->messages.back();
        last_activity = last.finishedAt.value_or(last.createdAt);
    }
    const std::uint64_t now = context.now_ms ? context.now_ms() : system::time::now_ms();
    // A clock before 1970 cannot tell idleness.
    if (now == 0) return WatchdogStep::Wait;
    const std::uint64_t idle = now > last_activity ? now - last_activity : 0;
    if (idle < process::timings().idle_limit_ms) return WatchdogStep::Wait;
    if (has_live_task(*thread)) return WatchdogStep::Wait;
    return WatchdogStep::Retire;
}

void idle_watchdog(WatchdogContext context) {
    for (;;) {
        std::this_thread::sleep_for(process::timings().watchdog_period);
        switch (watchdog_check(context)) {
            case WatchdogStep::Stop: return;
            case WatchdogStep::Wait: break;
            case WatchdogStep::Retire: retire_agent(context.session->registry(), context.session->chat_id); return;
        }
    }
}

void start_idle_watchdog(WatchdogContext context) {
    process::spawn_detached("agent-watchdog",
                            [context = std::move(context)]() mutable { idle_watchdog(std::move(context)); });
}

}  // namespace morvellan_server::orchestration::turn::runner
