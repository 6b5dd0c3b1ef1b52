// Runs the real sqlite3 program on a database file: fixtures are built, and results checked, with
// the program users have, not with the code under test.
#pragma once

#include <chrono>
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

// Another process holding the database with BEGIN EXCLUSIVE: the lock is held once the constructor
// returns, and let go `hold_for` later (the process then commits and ends). The destructor waits
// for the process.
class Sqlite3Exclusive {
public:
    Sqlite3Exclusive(const std::filesystem::path& db, std::chrono::milliseconds hold_for);
    ~Sqlite3Exclusive();
    Sqlite3Exclusive(const Sqlite3Exclusive&) = delete;
    Sqlite3Exclusive& operator=(const Sqlite3Exclusive&) = delete;

    bool held() const { return held_; }
    // Waits for the process; its exit code.
    int wait();

private:
    int pid_ = -1;
    int exit_code_ = -1;
    bool held_ = false;
};

}  // namespace morvellan_test
