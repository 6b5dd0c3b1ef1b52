// The idle watchdog of one agent process: retires the agent once it has sat idle for 30 minutes
// with no background task running or waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orchestration/turn/runner/session.h"
#include "types/thread.h"

namespace morvellan_server::orchestration::turn::runner {

using FindThread = std::function<std::optional<types::Thread>(std::string_view chat_id)>;

struct WatchdogContext {
    // The session watched: its chat, its registry and its flags.
    std::shared_ptr<AgentSession> session;
    FindThread find_thread;
    // Milliseconds since 1970, 0 for a clock before it; tests set their own.
    std::function<std::uint64_t()> now_ms;
};

enum class WatchdogStep : std::uint8_t { Stop, Wait, Retire };

// One check, as the thread makes it after each sleep.
WatchdogStep watchdog_check(const WatchdogContext& context);

// The thread body: sleeps the watchdog period, checks, until the process exits or it retires the agent.
void idle_watchdog(WatchdogContext context);

// Starts the body on a thread of its own ("agent-watchdog").
void start_idle_watchdog(WatchdogContext context);

}  // namespace morvellan_server::orchestration::turn::runner
