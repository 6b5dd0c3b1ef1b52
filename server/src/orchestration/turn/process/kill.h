// Killing an agent's process tree: a polite stop now, a forced one after the grace unless the
// process is known to have exited, and the agent's systemd scope stopped where it has one.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "system/process/child.h"
#include "system/scope/scope.h"

namespace morvellan_server::orchestration::turn::process {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Returns at once; the forced stop runs on a thread of its own ("agent-kill"), which holds the
// tree by handle, so the child stays unreaped and its pid is never another's.
void terminate_tree(const system::process::TreeHandle& tree, SharedFlag exited);

// terminate_tree, then "systemctl --user stop --no-block <scope>" when there is a scope; the
// outcome is ignored. Blocks on systemctl: stoppers call it on their own thread.
void end_agent_process(const system::process::TreeHandle& tree, SharedFlag exited,
                       const std::optional<std::string>& scope,
                       system::scope::Scopes& scopes = system::scope::process_scopes());

}  // namespace morvellan_server::orchestration::turn::process
