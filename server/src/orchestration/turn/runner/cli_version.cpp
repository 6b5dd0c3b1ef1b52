#include "orchestration/turn/runner/cli_version.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <utility>

#include "orchestration/turn/process/threads.h"
#include "provider/probe/version.h"
#include "provider/turn/dispatch.h"

namespace morvellan_server::orchestration::turn::runner {

void log_cli_version_once(types::AgentKind kind) {
    log_cli_version_once(kind, [](types::AgentKind k) { provider::probe::log_cli_version(k); });
}

void log_cli_version_once(types::AgentKind kind, std::function<void(types::AgentKind)> log) {
    static std::array<std::atomic<bool>, provider::turn::kKindCount> logged{};
    const auto slot = static_cast<std::size_t>(kind);
    if (slot >= logged.size() || logged[slot].exchange(true)) return;
    // The version run starts the CLI: never on the starting turn's thread.
    process::spawn_detached("cli-version", [kind, log = std::move(log)] { log(kind); });
}

}  // namespace morvellan_server::orchestration::turn::runner
