// The scheduler: one tick starts every enabled task whose time has come, each in a new chat, and
// records how each start went; a task is also started at once on the user's request
// (Server::run_scheduled_task).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "scheduled/next_run.h"
#include "scheduled/task.h"
#include "types/thread.h"

namespace morvellan_server {
class Server;
namespace orchestration::turn::runner {
class TurnRegistry;
}
}  // namespace morvellan_server

namespace morvellan_server::scheduled {

inline constexpr std::string_view kLogTarget = "morvellan_server::scheduled";
// A due task more than this late is skipped, not started.
inline constexpr std::int64_t kLateAfterMs = 86'400'000;

// One tick by the system clock; the names of the tasks started, in the order started. A task whose
// project has a chat with a running turn waits for a later tick. Runs with no store or registry
// lock held across a start.
std::vector<std::string> run_due_tasks(Server& server);
// The same with the tick's moment and zone from `clock`.
std::vector<std::string> run_due_tasks(Server& server, const Clock& clock);

// A new chat for the task with its prompt sent and its name as title (threadCreated, then
// titleUpdated), under `chat_id` when given. A failed send deletes the chat again (threadDeleted)
// and fails with its text.
Result<types::Thread> start_scheduled_task(Server& server, const ScheduledTask& task,
                                           std::optional<std::string> chat_id = std::nullopt);

// The chats whose turn has not finished, copied under the registry's map lock; idle agents kept
// between turns are not among them.
std::vector<std::string> running_chat_ids(orchestration::turn::runner::TurnRegistry& registry);

}  // namespace morvellan_server::scheduled
