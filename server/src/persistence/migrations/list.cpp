#include "persistence/migrations/list.h"

#include <array>

namespace morvellan_server::persistence::migrations {

namespace {

constexpr std::string_view kInitialSchema = R"sql(
CREATE TABLE settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    json TEXT NOT NULL
);
CREATE TABLE projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    path TEXT NOT NULL UNIQUE,
    position INTEGER NOT NULL
);
CREATE TABLE threads (
    id TEXT PRIMARY KEY,
    project_id TEXT,
    title TEXT NOT NULL,
    agent TEXT NOT NULL,
    model TEXT,
    session_id TEXT,
    created_at INTEGER NOT NULL
);
CREATE INDEX threads_session ON threads (agent, session_id);
CREATE TABLE messages (
    id TEXT PRIMARY KEY,
    thread_id TEXT NOT NULL REFERENCES threads (id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    role TEXT NOT NULL,
    text TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    status TEXT NOT NULL,
    tools TEXT NOT NULL,
    plan TEXT NOT NULL,
    files TEXT NOT NULL,
    error TEXT
);
CREATE INDEX messages_thread ON messages (thread_id, position);
)sql";

constexpr std::string_view kFolders = R"sql(
CREATE TABLE folders (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    name TEXT NOT NULL,
    position INTEGER NOT NULL
);
ALTER TABLE threads ADD COLUMN folder_id TEXT;
)sql";

constexpr std::string_view kScheduledTasks = R"sql(
CREATE TABLE IF NOT EXISTS scheduled_tasks (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    prompt TEXT NOT NULL,
    schedule TEXT NOT NULL,
    project_id TEXT,
    agent TEXT NOT NULL,
    model TEXT,
    access_mode TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    last_run_at INTEGER,
    next_run_at INTEGER,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS scheduled_tasks_next_run ON scheduled_tasks (enabled, next_run_at);
)sql";

constexpr std::string_view kScheduledTaskRuns = R"sql(
CREATE TABLE IF NOT EXISTS scheduled_task_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    thread_id TEXT,
    outcome TEXT NOT NULL,
    detail TEXT
);
CREATE INDEX IF NOT EXISTS scheduled_task_runs_by_task ON scheduled_task_runs (task_id, started_at DESC);
)sql";

constexpr std::array kMigrations = {
    Migration{1, "initial_schema", kInitialSchema},
    Migration{2, "access_mode_and_approvals",
              "ALTER TABLE threads ADD COLUMN access_mode TEXT NOT NULL DEFAULT 'full-access';\n"
              "ALTER TABLE messages ADD COLUMN approvals TEXT NOT NULL DEFAULT '[]';"},
    Migration{3, "message_attachments", "ALTER TABLE messages ADD COLUMN attachments TEXT NOT NULL DEFAULT '[]';"},
    Migration{4, "message_steer", "ALTER TABLE messages ADD COLUMN steer INTEGER NOT NULL DEFAULT 0;"},
    Migration{5, "thread_goal", "ALTER TABLE threads ADD COLUMN goal TEXT;"},
    // Until a chat is dragged its position is its negated creation time: the newest comes first.
    Migration{6, "thread_position",
              "ALTER TABLE threads ADD COLUMN position INTEGER NOT NULL DEFAULT 0;\n"
              "UPDATE threads SET position = -created_at;"},
    Migration{7, "folders", kFolders},
    Migration{8, "app_state", "CREATE TABLE app_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);"},
    Migration{9, "thread_effort", "ALTER TABLE threads ADD COLUMN effort TEXT;"},
    Migration{10, "message_finished_at", "ALTER TABLE messages ADD COLUMN finished_at INTEGER;"},
    Migration{11, "message_usage", "ALTER TABLE messages ADD COLUMN usage TEXT;"},
    Migration{12, "message_queued", "ALTER TABLE messages ADD COLUMN queued INTEGER NOT NULL DEFAULT 0;"},
    Migration{13, "thread_archived_at", "ALTER TABLE threads ADD COLUMN archived_at INTEGER;"},
    // Chats begun with "/goal <objective>" are titled by the objective, not the command.
    Migration{14, "goal_thread_titles",
              "UPDATE threads SET title = TRIM(SUBSTR(title, 7)) WHERE title GLOB '/goal *';"},
    Migration{15, "parts_cut_off_parent_plan_mode",
              "ALTER TABLE messages ADD COLUMN parts TEXT NOT NULL DEFAULT '[]';\n"
              "ALTER TABLE messages ADD COLUMN cut_off INTEGER NOT NULL DEFAULT 0;\n"
              "ALTER TABLE threads ADD COLUMN parent TEXT;\n"
              "ALTER TABLE threads ADD COLUMN plan_mode INTEGER NOT NULL DEFAULT 0;"},
    Migration{16, "slash_commands", "ALTER TABLE threads ADD COLUMN slash_commands TEXT NOT NULL DEFAULT '[]';"},
    Migration{17, "imported_threads",
              "ALTER TABLE threads ADD COLUMN imported_from TEXT;\n"
              "ALTER TABLE threads ADD COLUMN context_pending INTEGER NOT NULL DEFAULT 0;"},
    Migration{18, "message_refusal", "ALTER TABLE messages ADD COLUMN refusal TEXT;"},
    Migration{19, "message_turn", "ALTER TABLE messages ADD COLUMN turn TEXT;"},
    Migration{20, "thread_role",
              "ALTER TABLE threads ADD COLUMN role TEXT;\n"
              "ALTER TABLE threads ADD COLUMN role_pending INTEGER NOT NULL DEFAULT 0;"},
    Migration{21, "scheduled_tasks", kScheduledTasks},
    Migration{22, "scheduled_task_runs", kScheduledTaskRuns},
    Migration{23, "message_checks", "ALTER TABLE messages ADD COLUMN checks TEXT;"},
};

}  // namespace

std::span<const Migration> all() { return kMigrations; }

}  // namespace morvellan_server::persistence::migrations
