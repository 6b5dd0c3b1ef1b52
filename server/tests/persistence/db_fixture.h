// A migrated database in the test's folder, opened by the code under test and inspected with the
// sqlite3 program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "persistence/migrations/runner.h"
#include "persistence/sqlite/connection.h"
#include "persistence/sqlite/transaction.h"
#include "support/result_assert.h"
#include "support/sqlite3_cli.h"
#include "support/test_dir.h"

namespace morvellan_test {

class MigratedDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = morvellan_server::persistence::sqlite::Connection::open(path());
        MV_ASSERT_OK(db);
        auto migrated = morvellan_server::persistence::migrations::run_migrations(*db);
        MV_ASSERT_OK(migrated);
        db_.emplace(std::move(*db));
    }

    static std::filesystem::path path() { return test_dir() / "morvellan.db"; }
    morvellan_server::persistence::sqlite::Connection& db() { return *db_; }
    std::string sql(const std::string& script) { return sqlite3_ok(path(), script); }

    template <class F>
    morvellan_server::Status in_transaction(F&& body) {
        return morvellan_server::persistence::sqlite::run_in_transaction(db(), std::forward<F>(body));
    }

private:
    std::optional<morvellan_server::persistence::sqlite::Connection> db_;
};

}  // namespace morvellan_test
