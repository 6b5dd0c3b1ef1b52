// The sqlite3 program holding a database's write lock (BEGIN EXCLUSIVE) until released, as
// another process would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/test_dir.h"

namespace morvellan_test {

class HeldWriteLock {
public:
    // Returns once sqlite3 has the lock; `held()` is false when it never got it.
    explicit HeldWriteLock(const std::filesystem::path& db) {
        const std::filesystem::path ready = test_dir() / "write-lock-held";
        const std::string command = "sqlite3 -batch '" + db.string() + "' > '" + ready.string() + "'";
        holder_ = ::popen(command.c_str(), "w");
        if (holder_ == nullptr) return;
        std::fputs("BEGIN EXCLUSIVE;\n.print held\n", holder_);
        std::fflush(holder_);
        // Another process gives no signal but its output: polled, with a hang guard.
        for (const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             !held_ && std::chrono::steady_clock::now() < guard;) {
            std::ifstream in(ready);
            std::stringstream text;
            text << in.rdbuf();
            held_ = text.str() == "held\n";
            if (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~HeldWriteLock() { release(); }
    HeldWriteLock(const HeldWriteLock&) = delete;
    HeldWriteLock& operator=(const HeldWriteLock&) = delete;

    bool held() const { return held_; }
    // Rolls back and waits for sqlite3 to exit.
    void release() {
        if (holder_ == nullptr) return;
        std::fputs("ROLLBACK;\n.quit\n", holder_);
        EXPECT_EQ(::pclose(holder_), 0);
        holder_ = nullptr;
    }

private:
    FILE* holder_ = nullptr;
    bool held_ = false;
};

}  // namespace morvellan_test
