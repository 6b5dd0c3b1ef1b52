// Runs the real sqlite3 program on a database file: fixtures are built, and results checked, with
// the program users have, not with the code under test.
#pragma once

#include <filesystem>
#include <string>

namespace morvellan_test {

struct Sqlite3Output {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

// Feeds `sql` to `sqlite3 -batch -bail <db>` on standard input.
Sqlite3Output run_sqlite3(const std::filesystem::path& db, const std::string& sql);

// The same, failing the current test when sqlite3 does not exit with 0; returns its output.
std::string sqlite3_ok(const std::filesystem::path& db, const std::string& sql);

}  // namespace morvellan_test
