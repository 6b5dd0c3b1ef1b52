#include "orchestration/turn/process/kill.h"

#include <csignal>

#include "orchestration/turn/process/threads.h"
#include "orchestration/turn/process/timings.h"
#include "system/host/tree.h"

namespace morvellan_server::orchestration::turn::process {

void terminate_tree(const system::process::TreeHandle& tree, SharedFlag exited) {
    tree.signal_tree(SIGTERM);
    spawn_detached("agent-kill", [tree, exited = std::move(exited)]() mutable {
        system::host::kill_tree_after_grace(std::move(exited), std::move(tree), timings().kill_grace);
    });
}

void end_agent_process(const system::process::TreeHandle& tree, SharedFlag exited,
                       const std::optional<std::string>& scope, system::scope::Scopes& scopes) {
    terminate_tree(tree, std::move(exited));
    if (scope) scopes.systemctl_user({"stop", "--no-block", *scope});
}

}  // namespace morvellan_server::orchestration::turn::process
