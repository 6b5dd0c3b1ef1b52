// A data folder in the test's own folder, a store opened on it, and small chats to fill it with.
// Rows are checked with the sqlite3 program, beside the store's own connection.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "persistence/store/store.h"
#include "support/result_assert.h"
#include "support/sqlite3_cli.h"
#include "support/test_dir.h"
#include "types/thread.h"

namespace morvellan_test {

inline morvellan_server::types::Message chat_message(
    std::string id, std::string text,
    morvellan_server::types::MessageStatus status = morvellan_server::types::MessageStatus::Complete) {
    morvellan_server::types::Message m;
    m.id = std::move(id);
    m.role = morvellan_server::types::Role::Assistant;
    m.text = std::move(text);
    m.createdAt = 1000;
    m.status = status;
    return m;
}

// A chat of `messages` messages with ids "<id>-m0", "<id>-m1", ... that was never dragged.
inline morvellan_server::types::Thread chat(std::string id, std::uint64_t created_at = 1000, std::size_t messages = 0,
                                            std::optional<std::string> project = std::string("p1")) {
    morvellan_server::types::Thread t;
    t.id = std::move(id);
    t.projectId = std::move(project);
    t.title = "Chat " + t.id;
    t.createdAt = created_at;
    t.position = -static_cast<std::int64_t>(created_at);
    for (std::size_t i = 0; i < messages; ++i) {
        t.messages.push_back(chat_message(t.id + "-m" + std::to_string(i), "text " + std::to_string(i)));
    }
    return t;
}

class StoreTest : public ::testing::Test {
protected:
    static std::filesystem::path data() { return test_dir() / "data"; }
    static std::filesystem::path db_path() { return data() / "morvellan.db"; }

    // Opens (or reopens) the store on the data folder; the test fails when it cannot.
    morvellan_server::persistence::store::Store& open() {
        store_.reset();
        auto opened = morvellan_server::persistence::store::open_store(data());
        MV_EXPECT_OK(opened);
        if (opened) store_ = std::move(*opened);
        return *store_;
    }
    void close() { store_.reset(); }
    morvellan_server::persistence::store::Store& store() { return *store_; }

    std::string sql(const std::string& script) { return sqlite3_ok(db_path(), script); }

    // Every table's rows, so a test can tell that a failed operation left the database as it was.
    std::string rows() {
        return sql(
            "SELECT 'T', id, project_id, title, session_id, goal, position, folder_id, archived_at FROM threads "
            "ORDER BY id;"
            "SELECT 'M', id, thread_id, position, text, status FROM messages ORDER BY id;"
            "SELECT 'F', id, project_id, name, position FROM folders ORDER BY id;"
            "SELECT 'A', key, value FROM app_state ORDER BY key;"
            "SELECT 'S', json FROM settings;"
            "SELECT 'P', id, name, path, position FROM projects ORDER BY id;");
    }

    // From here on every row written to the chat and message tables is noted, so a test sees exactly
    // which rows one call wrote; writes() hands the notes over, oldest first, and forgets them.
    void log_writes() {
        sql("CREATE TABLE write_log (n INTEGER PRIMARY KEY, what TEXT);"
            "CREATE TRIGGER log_mi AFTER INSERT ON messages BEGIN "
            "INSERT INTO write_log (what) VALUES ('message ' || NEW.id || ' at ' || NEW.position); END;"
            "CREATE TRIGGER log_mu AFTER UPDATE ON messages BEGIN "
            "INSERT INTO write_log (what) VALUES ('message ' || NEW.id || ' at ' || NEW.position); END;"
            "CREATE TRIGGER log_md AFTER DELETE ON messages BEGIN "
            "INSERT INTO write_log (what) VALUES ('delete ' || OLD.id); END;"
            "CREATE TRIGGER log_tu AFTER UPDATE ON threads BEGIN "
            "INSERT INTO write_log (what) VALUES ('chat ' || NEW.id); END;");
    }
    std::string writes() { return sql("SELECT what FROM write_log ORDER BY n; DELETE FROM write_log;"); }

    // A trigger that refuses one operation on the rows `when` picks, with the given message.
    void refuse(const std::string& name, const std::string& operation, const std::string& table,
                const std::string& when) {
        sql("CREATE TRIGGER " + name + " BEFORE " + operation + " ON " + table + " WHEN " + when +
            " BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    }

private:
    std::unique_ptr<morvellan_server::persistence::store::Store> store_;
};

}  // namespace morvellan_test
