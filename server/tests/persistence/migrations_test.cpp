#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "persistence/migrations/list.h"
#include "persistence/migrations/runner.h"
#include "persistence/sqlite/connection.h"
#include "support/result_assert.h"
#include "support/sqlite3_cli.h"
#include "support/test_dir.h"

namespace morvellan_server::persistence {
namespace {

using morvellan_test::sqlite3_ok;

// The recorded names are part of the file format: spelt out here, not taken from the list.
const std::vector<std::string> kNames = {
    "initial_schema",
    "access_mode_and_approvals",
    "message_attachments",
    "message_steer",
    "thread_goal",
    "thread_position",
    "folders",
    "app_state",
    "thread_effort",
    "message_finished_at",
    "message_usage",
    "message_queued",
    "thread_archived_at",
    "goal_thread_titles",
    "parts_cut_off_parent_plan_mode",
    "slash_commands",
    "imported_threads",
    "message_refusal",
    "message_turn",
    "thread_role",
    "scheduled_tasks",
    "scheduled_task_runs",
    "message_checks",
};

std::filesystem::path db_path() { return morvellan_test::test_dir() / "morvellan.db"; }

std::string history_rows(std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t n = from; n <= to; ++n) {
        out += std::to_string(n) + "|" + kNames[n - 1] + "\n";
    }
    return out;
}

// The scripts of the first `n` migrations, as an older build would have left the tables.
std::string schema_up_to(std::size_t n) {
    std::string sql;
    for (std::size_t i = 0; i < n; ++i) sql += std::string(migrations::all()[i].sql) + ";\n";
    return sql;
}

std::string recorded_history(std::size_t n, int applied_at = 1000) {
    std::string sql =
        "CREATE TABLE schema_migrations (id INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at INTEGER NOT "
        "NULL);\n";
    for (std::size_t i = 1; i <= n; ++i) {
        sql += "INSERT INTO schema_migrations VALUES (" + std::to_string(i) + ", '" + kNames[i - 1] + "', " +
               std::to_string(applied_at) + ");\n";
    }
    return sql + "PRAGMA user_version = " + std::to_string(n) + ";\n";
}

morvellan_server::Result<std::uint64_t> migrate() {
    auto db = MV_TRY(sqlite::Connection::open(db_path()));
    return migrations::run_migrations(db);
}

std::string history() { return sqlite3_ok(db_path(), "SELECT id, name FROM schema_migrations ORDER BY id;"); }
std::string user_version() { return sqlite3_ok(db_path(), "PRAGMA user_version;"); }

std::string columns(const std::string& table) {
    return sqlite3_ok(db_path(), "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table +
                                     "') ORDER BY cid;");
}

TEST(Migrations, ListIsNumberedByPosition) {
    ASSERT_EQ(migrations::all().size(), kNames.size());
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        EXPECT_EQ(migrations::all()[i].number, i + 1);
        EXPECT_EQ(migrations::all()[i].name, kNames[i]);
    }
}

TEST(Migrations, NewDatabaseGetsAllAndSecondRunChangesNothing) {
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto r = migrate();
    MV_ASSERT_OK(r);
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(history(), history_rows(1, 23));
    EXPECT_EQ(user_version(), "23\n");
    const std::string stamps = sqlite3_ok(db_path(), "SELECT MIN(applied_at), MAX(applied_at) FROM schema_migrations;");
    const auto bar = stamps.find('|');
    EXPECT_GE(std::stoll(stamps.substr(0, bar)), before);  // seconds, not milliseconds
    EXPECT_LE(std::stoll(stamps.substr(bar + 1)), before + 60);

    const std::string dump = sqlite3_ok(db_path(), ".dump");
    auto again = migrate();
    MV_ASSERT_OK(again);
    EXPECT_EQ(*again, 23u);
    EXPECT_EQ(sqlite3_ok(db_path(), ".dump"), dump);
}

TEST(Migrations, FinalSchema) {
    ASSERT_TRUE(migrate());
    EXPECT_EQ(columns("settings"), "id|INTEGER|0||1\njson|TEXT|1||0\n");
    EXPECT_EQ(columns("projects"), "id|TEXT|0||1\nname|TEXT|1||0\npath|TEXT|1||0\nposition|INTEGER|1||0\n");
    EXPECT_EQ(columns("threads"),
              "id|TEXT|0||1\nproject_id|TEXT|0||0\ntitle|TEXT|1||0\nagent|TEXT|1||0\nmodel|TEXT|0||0\n"
              "session_id|TEXT|0||0\ncreated_at|INTEGER|1||0\naccess_mode|TEXT|1|'full-access'|0\n"
              "goal|TEXT|0||0\nposition|INTEGER|1|0|0\nfolder_id|TEXT|0||0\neffort|TEXT|0||0\n"
              "archived_at|INTEGER|0||0\nparent|TEXT|0||0\nplan_mode|INTEGER|1|0|0\n"
              "slash_commands|TEXT|1|'[]'|0\nimported_from|TEXT|0||0\ncontext_pending|INTEGER|1|0|0\n"
              "role|TEXT|0||0\nrole_pending|INTEGER|1|0|0\n");
    EXPECT_EQ(columns("messages"),
              "id|TEXT|0||1\nthread_id|TEXT|1||0\nposition|INTEGER|1||0\nrole|TEXT|1||0\ntext|TEXT|1||0\n"
              "created_at|INTEGER|1||0\nstatus|TEXT|1||0\ntools|TEXT|1||0\nplan|TEXT|1||0\nfiles|TEXT|1||0\n"
              "error|TEXT|0||0\napprovals|TEXT|1|'[]'|0\nattachments|TEXT|1|'[]'|0\nsteer|INTEGER|1|0|0\n"
              "finished_at|INTEGER|0||0\nusage|TEXT|0||0\nqueued|INTEGER|1|0|0\nparts|TEXT|1|'[]'|0\n"
              "cut_off|INTEGER|1|0|0\nrefusal|TEXT|0||0\nturn|TEXT|0||0\nchecks|TEXT|0||0\n");
    EXPECT_EQ(columns("folders"), "id|TEXT|0||1\nproject_id|TEXT|1||0\nname|TEXT|1||0\nposition|INTEGER|1||0\n");
    EXPECT_EQ(columns("app_state"), "key|TEXT|0||1\nvalue|TEXT|1||0\n");
    EXPECT_EQ(columns("scheduled_tasks"),
              "id|TEXT|0||1\nname|TEXT|1||0\nprompt|TEXT|1||0\nschedule|TEXT|1||0\nproject_id|TEXT|0||0\n"
              "agent|TEXT|1||0\nmodel|TEXT|0||0\naccess_mode|TEXT|1||0\nenabled|INTEGER|1|1|0\n"
              "last_run_at|INTEGER|0||0\nnext_run_at|INTEGER|0||0\ncreated_at|INTEGER|1||0\n");
    EXPECT_EQ(columns("scheduled_task_runs"),
              "id|INTEGER|0||1\ntask_id|TEXT|1||0\nstarted_at|INTEGER|1||0\nthread_id|TEXT|0||0\n"
              "outcome|TEXT|1||0\ndetail|TEXT|0||0\n");
    EXPECT_EQ(columns("schema_migrations"), "id|INTEGER|0||1\nname|TEXT|1||0\napplied_at|INTEGER|1||0\n");
    EXPECT_EQ(sqlite3_ok(db_path(),
                         "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                         "ORDER BY name;"),
              "messages_thread|messages\nscheduled_task_runs_by_task|scheduled_task_runs\n"
              "scheduled_tasks_next_run|scheduled_tasks\nthreads_session|threads\n");
    EXPECT_EQ(sqlite3_ok(db_path(),
                         "SELECT name, desc FROM pragma_index_xinfo('scheduled_task_runs_by_task') "
                         "WHERE key = 1;"),
              "task_id|0\nstarted_at|1\n");
    EXPECT_EQ(sqlite3_ok(db_path(),
                         "SELECT \"table\", \"from\", \"to\", on_delete FROM "
                         "pragma_foreign_key_list('messages');"),
              "threads|thread_id|id|CASCADE\n");
    // AUTOINCREMENT brings SQLite's own sequence table.
    EXPECT_EQ(sqlite3_ok(db_path(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_sequence';"), "1\n");
}

// A database from before migrations were recorded: only user_version says where it stands.
TEST(Migrations, UserVersionOnlyIsAdoptedThenCarriedForward) {
    sqlite3_ok(db_path(), schema_up_to(5) +
                              "INSERT INTO threads (id, title, agent, created_at) VALUES "
                              "('a', '/goal  fix the bug ', 'claude', 1000), ('b', '/goal', 'claude', 2000), "
                              "('c', '/goals x', 'codex', 3000), ('d', 'plain', 'codex', 4000);\n"
                              "PRAGMA user_version = 5;\n");
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto r = migrate();
    MV_ASSERT_OK(r);
    EXPECT_EQ(*r, 5u);  // not 0: no import of older files follows
    EXPECT_EQ(history(), history_rows(1, 23));
    EXPECT_EQ(user_version(), "23\n");
    EXPECT_EQ(sqlite3_ok(db_path(), "SELECT COUNT(*) FROM schema_migrations WHERE id <= 5 AND applied_at >= " +
                                        std::to_string(before) + ";"),
              "5\n");
    // Migration 6 orders chats newest first; migration 14 names a goal chat by its objective.
    EXPECT_EQ(sqlite3_ok(db_path(), "SELECT id, title, position, access_mode FROM threads ORDER BY position;"),
              "d|plain|-4000|full-access\nc|/goals x|-3000|full-access\nb|/goal|-2000|full-access\n"
              "a|fix the bug|-1000|full-access\n");
}

TEST(Migrations, PartialHistoryContinuesAfterItsLast) {
    sqlite3_ok(db_path(), schema_up_to(20) + recorded_history(20));
    auto r = migrate();
    MV_ASSERT_OK(r);
    EXPECT_EQ(*r, 20u);
    EXPECT_EQ(history(), history_rows(1, 23));
    EXPECT_EQ(user_version(), "23\n");
    // Earlier records are not rewritten.
    EXPECT_EQ(sqlite3_ok(db_path(), "SELECT COUNT(*) FROM schema_migrations WHERE applied_at = 1000;"), "20\n");
    EXPECT_EQ(sqlite3_ok(db_path(), "SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name = 'checks';"),
              "1\n");
}

const char* const kNewer30 =
    "Database error: the database is at schema version 30, newer than this version of Morvellan understands "
    "(23). "
    "Update Morvellan to open it.";
const char* const kNewer24 =
    "Database error: the database is at schema version 24, newer than this version of Morvellan understands "
    "(23). "
    "Update Morvellan to open it.";

// Refused databases are left exactly as they were.
TEST(Migrations, RefusedDatabases) {
    struct Case {
        const char* what;
        std::string fixture;
        std::string error;
    };
    const std::string full = schema_up_to(23) + recorded_history(23);
    const Case cases[] = {
        {"user_version ahead, no rows", recorded_history(0) + "PRAGMA user_version = 30;", kNewer30},
        {"a 24th row", full + "INSERT INTO schema_migrations VALUES (24, 'from_the_future', 1000);", kNewer24},
        {"a 24th row of any number", full + "INSERT INTO schema_migrations VALUES (99, 'x', 1000);", kNewer24},
        {"wrong name",
         schema_up_to(5) + recorded_history(4) +
             "INSERT INTO schema_migrations VALUES (5, "
             "'thread_goals', 1000);",
         "Database error: the database's migration 5 is \"thread_goals\", but this version has "
         "\"thread_goal\" "
         "there. It was probably written by a different build."},
        {"mismatch comes before newer",
         full + "UPDATE schema_migrations SET name = 'other' WHERE id = 3;"
                "INSERT INTO schema_migrations VALUES (24, 'x', 1000), (25, 'y', 1000);",
         "Database error: the database's migration 3 is \"other\", but this version has "
         "\"message_attachments\" "
         "there. It was probably written by a different build."},
        {"a missing number", schema_up_to(4) + recorded_history(4) + "DELETE FROM schema_migrations WHERE id = 3;",
         "Database error: the database's migration 4 is \"message_steer\", but this version has "
         "\"message_attachments\" there. It was probably written by a different build."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(db_path());
        sqlite3_ok(db_path(), c.fixture);
        const std::string dump = sqlite3_ok(db_path(), ".dump");
        const std::string version = user_version();
        auto r = migrate();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(sqlite3_ok(db_path(), ".dump"), dump);
        EXPECT_EQ(user_version(), version);
    }
}

TEST(Migrations, AheadByUserVersionInsertsNoRow) {
    sqlite3_ok(db_path(), "PRAGMA user_version = 30;");
    auto r = migrate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNewer30);
    EXPECT_EQ(sqlite3_ok(db_path(), "SELECT COUNT(*) FROM schema_migrations;"), "0\n");
    EXPECT_EQ(user_version(), "30\n");
}

TEST(Migrations, UnreadableHistoryIsAPlainDatabaseError) {
    struct Case {
        const char* what;
        std::string fixture;
    };
    const Case cases[] = {
        {"a negative user_version", "PRAGMA user_version = -1;"},
        {"a name that is not text", recorded_history(1) + "UPDATE schema_migrations SET name = X'00' WHERE id = 1;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(db_path());
        sqlite3_ok(db_path(), c.fixture);
        auto r = migrate();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("Database error: ")) << r.error();
        EXPECT_EQ(r.error().find("migration"), std::string::npos) << r.error();
    }
}

// Migrations 15 and 16 commit; 17 adds imported_from, then fails on a column that already exists:
// its first change is rolled back with it and the record stays at 16.
TEST(Migrations, FailureHalfWayLeavesTheDatabaseAsTheLastCommitLeftIt) {
    sqlite3_ok(db_path(), schema_up_to(14) + recorded_history(14) +
                              "ALTER TABLE threads ADD COLUMN context_pending INTEGER NOT NULL DEFAULT 0;\n");
    auto r = migrate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Database error: migration 0017_imported_threads failed: duplicate column name: context_pending");
    EXPECT_EQ(history(), history_rows(1, 16));
    EXPECT_EQ(user_version(), "16\n");
    EXPECT_EQ(sqlite3_ok(db_path(), "SELECT name FROM pragma_table_info('threads') WHERE cid >= 12 ORDER BY cid;"),
              "archived_at\ncontext_pending\nparent\nplan_mode\nslash_commands\n");

    // With the obstacle gone, the next opening continues after 16.
    sqlite3_ok(db_path(), "ALTER TABLE threads DROP COLUMN context_pending;");
    auto again = migrate();
    MV_ASSERT_OK(again);
    EXPECT_EQ(*again, 16u);
    EXPECT_EQ(history(), history_rows(1, 23));
}

TEST(Migrations, FourDigitNumberInTheFailure) {
    sqlite3_ok(db_path(), schema_up_to(4) + recorded_history(4) + "ALTER TABLE threads ADD COLUMN goal TEXT;\n");
    auto r = migrate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Database error: migration 0005_thread_goal failed: duplicate column name: goal");
    EXPECT_EQ(user_version(), "4\n");
}

}  // namespace
}  // namespace morvellan_server::persistence
