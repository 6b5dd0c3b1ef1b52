#include "support/sqlite3_cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace morvellan_test {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

Sqlite3Output run_sqlite3(const std::filesystem::path& db, const std::string& sql) {
    Sqlite3Output result;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        close_fd(in[0]), close_fd(in[1]), close_fd(out[0]), close_fd(out[1]);
        result.output = "pipe failed";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::string program = "sqlite3", batch = "-batch", bail = "-bail", path = db.string();
    char* argv[] = {program.data(), batch.data(), bail.data(), path.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close_fd(in[0]);
    close_fd(out[1]);
    if (rc != 0) {
        close_fd(in[1]), close_fd(out[0]);
        result.output = "could not start sqlite3";
        return result;
    }
    // Fixture scripts are small, so writing all of it before reading cannot fill both pipes.
    for (std::size_t done = 0; done < sql.size();) {
        const ssize_t n = write(in[1], sql.data() + done, sql.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    close_fd(in[1]);
    char buffer[4096];
    while (true) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close_fd(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string sqlite3_ok(const std::filesystem::path& db, const std::string& sql) {
    Sqlite3Output r = run_sqlite3(db, sql);
    EXPECT_EQ(r.exit_code, 0) << r.output << "\nfor:\n" << sql;
    return r.output;
}

Sqlite3Exclusive::Sqlite3Exclusive(const std::filesystem::path& db, std::chrono::milliseconds hold_for) {
    int out[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    // The sleep keeps sqlite3's input open, and so its transaction, after "held" is printed.
    const std::string script =
        "{ printf 'BEGIN EXCLUSIVE;\\nSELECT \\047held\\047;\\n'; "
        "sleep " +
        std::to_string(static_cast<double>(hold_for.count()) / 1000.0) +
        "; printf 'COMMIT;\\n'; } | sqlite3 -batch -bail \"$0\"";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::string program = "sh", dash_c = "-c", text = script, path = db.string();
    char* argv[] = {program.data(), dash_c.data(), text.data(), path.data(), nullptr};
    const int rc = posix_spawnp(&pid_, "sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close_fd(out[1]);
    if (rc != 0) {
        pid_ = -1;
        close_fd(out[0]);
        ADD_FAILURE() << "could not start sh";
        return;
    }
    std::string seen;
    char buffer[256];
    while (seen.find("held\n") == std::string::npos) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    close_fd(out[0]);
    held_ = seen.find("held\n") != std::string::npos;
    EXPECT_TRUE(held_) << seen;
}

int Sqlite3Exclusive::wait() {
    if (pid_ < 0) return exit_code_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
}

Sqlite3Exclusive::~Sqlite3Exclusive() { wait(); }

}  // namespace morvellan_test
