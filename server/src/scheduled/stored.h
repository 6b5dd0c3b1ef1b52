// The scheduled tasks and their recent runs, in their two tables. Nothing is kept in memory: each
// operation reads or writes the database on the store's connection under the store's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.h"
#include "scheduled/task.h"

namespace morvellan_server::persistence {
namespace sqlite {
class Connection;
class Statement;
}  // namespace sqlite
namespace store {
class Store;
}
}  // namespace morvellan_server::persistence

namespace morvellan_server::scheduled::stored {

inline constexpr std::string_view kLogTarget = "morvellan_server::scheduled::stored";
inline constexpr std::int64_t kRunsKept = 5;
inline constexpr std::string_view kGoneText = "The scheduled task no longer exists";
inline constexpr std::string_view kSkippedDetail = "Its time went by more than a day ago";
inline constexpr std::string_view kEndedDetail = "The application ended before this run started";

// A run that opened a chat, or one that could not.
struct Started {
    std::string thread_id;
};
struct Failed {
    std::string detail;
};
using Outcome = std::variant<Started, Failed>;

// Every task, oldest createdAt first, each with its newest 5 runs. Never fails: an unreadable task
// row, or an unreadable run of a readable task, is left out and logged once per task, naming its
// id ("scheduled tasks could not be read: …"); a failing statement empties the whole list. A run
// still starting lists as started.
std::vector<ScheduledTask> load_tasks(persistence::store::Store& store);

// Checks, then inserts or replaces the task (an existing row keeps its created_at). A blank id
// gets a new UUID; `nextRunAt` comes from the schedule and the local clock, none when disabled.
// Answers the task as stored, as `load_tasks` would list it: its first created_at and its runs.
Result<ScheduledTask> save_task(persistence::store::Store& store, ScheduledTask task);

// The task and its runs, in two statements without a transaction. An unknown id is a success.
Status delete_task(persistence::store::Store& store, std::string_view id);

// Sets the task's times and records the run (two statements, no transaction); kGoneText when no
// task has the id, and then nothing is written.
Status record_run(persistence::store::Store& store, std::string_view id, std::int64_t at,
                  std::optional<std::int64_t> next, const Outcome& outcome);

// Before a due run starts, in one transaction: sets the task's times and records the run as
// starting with the chat it is to open, so that a kill during the start cannot leave the task due
// again. The run's row id, or kGoneText when no task has the id (nothing written then).
Result<std::int64_t> begin_run(persistence::store::Store& store, std::string_view id, std::int64_t at,
                               std::optional<std::int64_t> next, std::string_view thread_id);
// How the start of a run from begin_run went: started with its chat, or failed with no chat.
Status finish_run(persistence::store::Store& store, std::int64_t run_id, const Outcome& outcome);
// At start-up: every run still starting was cut short by the end of the application; it is
// recorded as failed (kEndedDetail), keeping its chat only where that chat was stored.
Status fail_unfinished_runs(persistence::store::Store& store);

// Moves the task on to `next` and records a skipped run at the time that went by (now when the
// task had none).
Status skip_run(persistence::store::Store& store, std::string_view id, std::optional<std::int64_t> next);

// Adds the run and keeps the task's newest 5. The caller holds the store lock.
Status insert_run(persistence::sqlite::Connection& db, std::string_view task_id, const ScheduledRun& run);

// One row of the listing: the task's columns, its schedule still the stored text.
struct TaskRow {
    ScheduledTask task;
    std::string schedule;
};
Result<TaskRow> task_from_row(const persistence::sqlite::Statement& row);

}  // namespace morvellan_server::scheduled::stored
