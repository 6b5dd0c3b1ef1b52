#include "scheduled/stored.h"

#include <chrono>
#include <map>
#include <utility>

#include "json/codec.h"
#include "logging/log.h"
#include "persistence/columns.h"
#include "persistence/db_error.h"
#include "persistence/sqlite/connection.h"
#include "persistence/sqlite/statement.h"
#include "persistence/sqlite/transaction.h"
#include "persistence/store/store.h"
#include "scheduled/next_run.h"
#include "system/time.h"
#include "system/uuid.h"
#include "utf8/space.h"

namespace morvellan_server::scheduled::stored {

namespace {

namespace tasks = morvellan_server::scheduled;
namespace columns = persistence::columns;
namespace sqlite = persistence::sqlite;
using columns::enum_from_text;
using columns::enum_text;
using persistence::db_failure;
using persistence::kDbErrorPrefix;

// With ?1 NULL every task, else the one with that id.
constexpr std::string_view kListTasks =
    "SELECT id, name, prompt, schedule, project_id, agent, model, access_mode, enabled,\n"
    "last_run_at, next_run_at, created_at\n"
    "FROM scheduled_tasks WHERE ?1 IS NULL OR id = ?1 ORDER BY created_at";

constexpr std::string_view kListRuns =
    "SELECT task_id, started_at, thread_id, outcome, detail FROM (\n"
    "SELECT *, ROW_NUMBER() OVER (\n"
    "PARTITION BY task_id ORDER BY started_at DESC, id DESC\n"
    ") AS n\n"
    "FROM scheduled_task_runs WHERE ?2 IS NULL OR task_id = ?2\n"
    ")\n"
    "WHERE n <= ?1\n"
    "ORDER BY task_id, started_at DESC, id DESC";

// The outcome of a run between begin_run and finish_run; no build before this one writes it.
constexpr std::string_view kStartingText = "starting";

constexpr std::string_view kUpsert =
    "INSERT INTO scheduled_tasks (id, name, prompt, schedule, project_id, agent, model, access_mode, enabled,\n"
    "last_run_at, next_run_at, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)\n"
    "ON CONFLICT (id) DO UPDATE SET name = excluded.name, prompt = excluded.prompt,\n"
    "schedule = excluded.schedule, project_id = excluded.project_id, agent = excluded.agent,\n"
    "model = excluded.model, access_mode = excluded.access_mode, enabled = excluded.enabled,\n"
    "last_run_at = excluded.last_run_at, next_run_at = excluded.next_run_at";

constexpr std::string_view kInsertRun =
    "INSERT INTO scheduled_task_runs (task_id, started_at, thread_id, outcome, detail)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)";

constexpr std::string_view kTrimRuns =
    "DELETE FROM scheduled_task_runs WHERE task_id = ?1 AND id NOT IN (\n"
    "SELECT id FROM scheduled_task_runs WHERE task_id = ?1\n"
    "ORDER BY started_at DESC, id DESC LIMIT ?2\n"
    ")";

// Runs one statement with its values bound; the database layer's own error.
template <class... A>
Status execute(sqlite::Connection& db, std::string_view sql, const A&... args) {
    auto statement = MV_TRY(db.prepare(sql));
    MV_TRY(statement.bind_all(args...));
    return statement.run();
}

// The same with the store's error text.
template <class... A>
Status run(sqlite::Connection& db, std::string_view sql, const A&... args) {
    MV_TRY_WITH(execute(db, sql, args...), db_failure);
    return {};
}

Result<ScheduledRun> run_from_row(const sqlite::Statement& row) {
    columns::FirstError read;
    ScheduledRun run;
    run.at = read(row.integer(1));
    run.threadId = read(row.optional_text(2));
    // A run still starting is listed as the start it is becoming.
    const auto outcome = row.text_view(3);
    if (outcome && *outcome == kStartingText)
        run.outcome = tasks::RunOutcome::Started;
    else
        run.outcome = read(enum_from_text<tasks::RunOutcome>(row, 3));
    run.detail = read(row.optional_text(4));
    if (read.failed()) return std::move(read).take();
    return run;
}

// The tasks that read, and for each task that did not read whole, the first failure's text.
struct Listing {
    std::vector<ScheduledTask> tasks;
    std::vector<std::string> unreadable;
};

std::string unreadable_text(std::string_view id, std::string_view cause) {
    return std::string(kDbErrorPrefix) + "scheduled task " + std::string(id) + ": " + std::string(cause);
}

// One bad field hides only its own row: a task that does not read is left out, and so is a run
// that does not read, from a task that does.
Result<Listing> read_tasks(sqlite::Connection& db, const std::optional<std::string>& only) {
    Listing out;
    std::vector<TaskRow> rows;
    {
        auto statement = MV_TRY_WITH(db.prepare(kListTasks), db_failure);
        MV_TRY_WITH(statement.bind_all(only), db_failure);
        MV_TRY_WITH(statement.each_row([&](const sqlite::Statement& row) -> Status {
            auto read = task_from_row(row);
            if (read) {
                rows.push_back(std::move(read).value());
            } else {
                const auto id = row.text(0);
                out.unreadable.push_back(unreadable_text(id ? *id : std::string("?"), read.error()));
            }
            return {};
        }),
                    db_failure);
    }
    std::map<std::string, std::vector<ScheduledRun>, std::less<>> runs;
    std::map<std::string, std::string, std::less<>> bad_runs;  // the first failure of each task's runs
    {
        auto statement = MV_TRY_WITH(db.prepare(kListRuns), db_failure);
        MV_TRY_WITH(statement.bind_all(kRunsKept, only), db_failure);
        MV_TRY_WITH(statement.each_row([&](const sqlite::Statement& row) -> Status {
            auto task_id = row.text(0);
            if (!task_id) return {};  // belongs to no task that could be listed
            auto run = run_from_row(row);
            if (run)
                runs[*task_id].push_back(std::move(run).value());
            else
                bad_runs.try_emplace(*task_id, run.error());
            return {};
        }),
                    db_failure);
    }
    out.tasks.reserve(rows.size());
    for (auto& row : rows) {
        ScheduledTask task = std::move(row.task);
        auto schedule = tasks::schedule_from_json(row.schedule);
        if (!schedule) {
            out.unreadable.push_back(unreadable_text(task.id, schedule.error()));
            continue;
        }
        task.schedule = std::move(schedule).value();
        if (auto bad = bad_runs.find(task.id); bad != bad_runs.end())
            out.unreadable.push_back(unreadable_text(task.id, bad->second));
        if (auto kept = runs.find(task.id); kept != runs.end()) task.recentRuns = std::move(kept->second);
        out.tasks.push_back(std::move(task));
    }
    return out;
}

std::vector<ScheduledTask> logged(Result<Listing> loaded) {
    if (!loaded) {
        logging::error(kLogTarget, "scheduled tasks could not be read: " + loaded.error());
        return {};
    }
    for (const std::string& text : loaded->unreadable)
        logging::error(kLogTarget, "scheduled tasks could not be read: " + text);
    return std::move(loaded->tasks);
}

Status record(sqlite::Connection& db, std::string_view id, std::int64_t at, std::optional<std::int64_t> next,
              const Outcome& outcome) {
    MV_TRY(run(db, "UPDATE scheduled_tasks SET last_run_at = ?2, next_run_at = ?3 WHERE id = ?1", id, at, next));
    if (db.changes() == 0) return fail(std::string(kGoneText));
    ScheduledRun entry{.at = at};
    if (const auto* started = std::get_if<Started>(&outcome)) {
        entry.threadId = started->thread_id;
        entry.outcome = tasks::RunOutcome::Started;
    } else {
        entry.detail = std::get<Failed>(outcome).detail;
        entry.outcome = tasks::RunOutcome::Failed;
    }
    return insert_run(db, id, entry);
}

Status skip(sqlite::Connection& db, std::string_view id, std::optional<std::int64_t> next) {
    std::optional<std::optional<std::int64_t>> went_by;
    {
        auto statement = MV_TRY_WITH(db.prepare("SELECT next_run_at FROM scheduled_tasks WHERE id = ?1"), db_failure);
        MV_TRY_WITH(statement.bind_all(id), db_failure);
        if (MV_TRY_WITH(statement.step(), db_failure)) went_by = MV_TRY_WITH(statement.optional_integer(0), db_failure);
    }
    if (!went_by) return fail(std::string(kGoneText));
    MV_TRY(run(db, "UPDATE scheduled_tasks SET next_run_at = ?2 WHERE id = ?1", id, next));
    const std::int64_t at = went_by->value_or(static_cast<std::int64_t>(system::time::now_ms()));
    return insert_run(db, id, ScheduledRun{at, std::nullopt, tasks::RunOutcome::Skipped, std::string(kSkippedDetail)});
}

}  // namespace

Result<TaskRow> task_from_row(const sqlite::Statement& row) {
    columns::FirstError read;
    TaskRow out;
    ScheduledTask& t = out.task;
    t.id = read(row.text(0));
    t.name = read(row.text(1));
    t.prompt = read(row.text(2));
    out.schedule = read(row.text(3));
    t.projectId = read(row.optional_text(4));
    t.agent = read(enum_from_text<types::AgentKind>(row, 5));
    t.model = read(row.optional_text(6));
    t.accessMode = read(enum_from_text<types::AccessMode>(row, 7));
    t.enabled = read(row.flag(8));
    t.lastRunAt = read(row.optional_integer(9));
    t.nextRunAt = read(row.optional_integer(10));
    t.createdAt = read(row.integer(11));
    if (read.failed()) return std::move(read).take();
    return out;
}

std::vector<ScheduledTask> load_tasks(persistence::store::Store& store) {
    return logged(store.with_connection([](sqlite::Connection& db) { return read_tasks(db, std::nullopt); }));
}

Result<ScheduledTask> save_task(persistence::store::Store& store, ScheduledTask task) {
    if (utf8::trim_space(task.id).empty()) task.id = system::new_uuid();
    if (utf8::trim_space(task.name).empty()) return fail("A scheduled task needs a name");
    if (utf8::trim_space(task.prompt).empty()) return fail("A scheduled task needs a prompt");
    const auto clock = tasks::Clock::system();
    const auto next = tasks::next_run_at(task.schedule, clock.now(), clock.zone);
    if (!next) return fail("The schedule needs a time of day, as HH:MM");
    task.nextRunAt = task.enabled ? next : std::nullopt;
    const std::string schedule = json::to_text(task.schedule);
    // Read back under the same lock: the caller gets what a listing would give now.
    std::optional<Result<Listing>> stored;
    MV_TRY(store.with_connection([&](sqlite::Connection& db) -> Status {
        MV_TRY(run(db, kUpsert, task.id, task.name, task.prompt, schedule, task.projectId, enum_text(task.agent),
                   task.model, enum_text(task.accessMode), task.enabled, task.lastRunAt, task.nextRunAt,
                   task.createdAt));
        stored = read_tasks(db, task.id);
        return {};
    }));
    std::vector<ScheduledTask> listed = logged(std::move(*stored));
    if (listed.empty()) return task;
    return std::move(listed.front());
}

Status delete_task(persistence::store::Store& store, std::string_view id) {
    return store.with_connection([&](sqlite::Connection& db) -> Status {
        MV_TRY(run(db, "DELETE FROM scheduled_tasks WHERE id = ?1", id));
        return run(db, "DELETE FROM scheduled_task_runs WHERE task_id = ?1", id);
    });
}

Status record_run(persistence::store::Store& store, std::string_view id, std::int64_t at,
                  std::optional<std::int64_t> next, const Outcome& outcome) {
    return store.with_connection([&](sqlite::Connection& db) { return record(db, id, at, next, outcome); });
}

Result<std::int64_t> begin_run(persistence::store::Store& store, std::string_view id, std::int64_t at,
                               std::optional<std::int64_t> next, std::string_view thread_id) {
    return store.with_connection([&](sqlite::Connection& db) -> Result<std::int64_t> {
        bool gone = false;
        std::int64_t run_id = 0;
        Status done = sqlite::run_in_transaction(db, [&](sqlite::Transaction&) -> Status {
            MV_TRY(execute(db, "UPDATE scheduled_tasks SET last_run_at = ?2, next_run_at = ?3 WHERE id = ?1", id, at,
                           next));
            if (db.changes() == 0) {
                gone = true;
                return fail(std::string(kGoneText));  // rolls back
            }
            MV_TRY(execute(db, kInsertRun, id, at, thread_id, kStartingText, nullptr));
            run_id = db.last_insert_rowid();
            return execute(db, kTrimRuns, id, kRunsKept);
        });
        if (gone) return fail(std::string(kGoneText));
        MV_TRY_WITH(std::move(done), db_failure);
        return run_id;
    });
}

Status finish_run(persistence::store::Store& store, std::int64_t run_id, const Outcome& outcome) {
    return store.with_connection([&](sqlite::Connection& db) -> Status {
        if (const auto* started = std::get_if<Started>(&outcome))
            return run(db, "UPDATE scheduled_task_runs SET outcome = ?2, thread_id = ?3, detail = NULL WHERE id = ?1",
                       run_id, enum_text(tasks::RunOutcome::Started), started->thread_id);
        return run(db, "UPDATE scheduled_task_runs SET outcome = ?2, thread_id = NULL, detail = ?3 WHERE id = ?1",
                   run_id, enum_text(tasks::RunOutcome::Failed), std::get<Failed>(outcome).detail);
    });
}

Status fail_unfinished_runs(persistence::store::Store& store) {
    return store.with_connection([&](sqlite::Connection& db) {
        return run(db,
                   "UPDATE scheduled_task_runs SET outcome = ?1, detail = ?2,\n"
                   "thread_id = (SELECT threads.id FROM threads WHERE threads.id = scheduled_task_runs.thread_id)\n"
                   "WHERE outcome = ?3",
                   enum_text(tasks::RunOutcome::Failed), kEndedDetail, kStartingText);
    });
}

Status skip_run(persistence::store::Store& store, std::string_view id, std::optional<std::int64_t> next) {
    return store.with_connection([&](sqlite::Connection& db) { return skip(db, id, next); });
}

Status insert_run(sqlite::Connection& db, std::string_view task_id, const ScheduledRun& entry) {
    MV_TRY(run(db, kInsertRun, task_id, entry.at, entry.threadId, enum_text(entry.outcome), entry.detail));
    return run(db, kTrimRuns, task_id, kRunsKept);
}

}  // namespace morvellan_server::scheduled::stored
