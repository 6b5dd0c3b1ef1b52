// The scheduler: one tick starts every enabled task whose time has come, each in a new chat, and
// records how each start went; a task is also started at once on the user's request
// (run_scheduled_task).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_sink.h"
#include "persistence/store/store.h"
#include "result.h"
#include "scheduled/next_run.h"
#include "scheduled/task.h"
#include "types/new_thread.h"
#include "types/thread.h"

namespace morvellan_server::orchestration::turn::runner {
class TurnRegistry;
}

namespace morvellan_server::scheduled {

inline constexpr std::string_view kLogTarget = "morvellan_server::scheduled";
// A due task more than this late is skipped, not started.
inline constexpr std::int64_t kLateAfterMs = 86'400'000;

// What the scheduler works with: the server's parts by reference, and the chat operations of the
// layers above it, passed in (threads::ops::scheduler_services builds them).
struct SchedulerServices {
    persistence::store::Store& store;
    events::EventSink events;
    orchestration::turn::runner::TurnRegistry& turns;
    std::function<Result<types::Thread>(const types::NewThread& request)> create_chat;
    std::function<void(std::string_view chat_id)> delete_chat;
    // As the person's message, without attachments or the queue option.
    std::function<Status(std::string_view chat_id, std::string text)> send;
};

// One tick by the system clock; the names of the tasks started, in the order started. A task whose
// project has a chat with a running turn waits for a later tick. Runs with no store or registry
// lock held across a start.
std::vector<std::string> run_due_tasks(const SchedulerServices& services);
// The same with the tick's moment and zone from `clock`.
std::vector<std::string> run_due_tasks(const SchedulerServices& services, const Clock& clock);

// A new chat for the task with its prompt sent and its name as title (threadCreated, then
// titleUpdated), under `chat_id` when given. A failed send deletes the chat again (threadDeleted)
// and fails with its text.
Result<types::Thread> start_scheduled_task(const SchedulerServices& services, const ScheduledTask& task,
                                           std::optional<std::string> chat_id = std::nullopt);

// Starts the scheduled task at once, whether enabled or due or not, and records the run; "The
// scheduled task no longer exists" when no task has the id.
Result<types::Thread> run_scheduled_task(const SchedulerServices& services, std::string_view id);

// The chats whose turn has not finished, copied under the registry's map lock; idle agents kept
// between turns are not among them.
std::vector<std::string> running_chat_ids(orchestration::turn::runner::TurnRegistry& registry);

}  // namespace morvellan_server::scheduled
