// What the import tests share: imports.log read back from where the test began, files written with
// their folders, and print-mode runs of the pinned Claude Code against the model stand-in.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "logging/files/sink.h"
#include "logging/level.h"
#include "support/model_standin.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/process/process.h"

namespace morvellan_test {

class ImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& sink = morvellan_server::logging::files::imports_sink();
        // One folder for the process: the sink starts once and outlives each test's own folder.
        static const std::filesystem::path folder = [] {
            std::string pattern = (std::filesystem::temp_directory_path() / "morvellan-imports-XXXXXX").string();
            return std::filesystem::path(::mkdtemp(pattern.data()) ? pattern : std::string("/tmp"));
        }();
        log_file_ = folder / "imports.log";
        ASSERT_TRUE(sink.start(folder));
        sink.set_level(morvellan_server::logging::LogLevel::Info);
        sink.flush();
        std::error_code error;
        offset_ = std::filesystem::file_size(log_file_, error);
        if (error) offset_ = 0;
    }

    // The lines written since the test began, each without its time and level.
    std::string imports_log() {
        auto& sink = morvellan_server::logging::files::imports_sink();
        sink.set_level(morvellan_server::logging::LogLevel::Info);
        sink.flush();
        std::ifstream in(log_file_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static void write(const std::filesystem::path& path, std::string_view text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    static std::filesystem::path home() { return std::filesystem::path(std::getenv("HOME")); }

private:
    std::filesystem::path log_file_;
    std::uintmax_t offset_ = 0;
};

// One session of the CLI in `folder`: the first run starts it under `session`, each later one
// resumes it. TMPDIR is the test's own; HOME, the XDG folders and CLAUDE_CONFIG_DIR are the
// caller's.
class RealClaude {
public:
    RealClaude(std::filesystem::path cli, std::filesystem::path folder)
        : cli_(std::move(cli)), folder_(std::move(folder)) {
        std::filesystem::create_directories(tmp_);
    }

    const std::string session = "6f1d2c3b-4a59-4e7d-8c1b-2a3f4e5d6c7b";
    ModelStandin model;

    // Fails the test, with what the CLI printed, unless the run exits 0 within a generous guard.
    void run(const std::string& prompt) {
        namespace process = morvellan_server::system::process;
        process::Command command;
        command.program = cli_.string();
        command.cwd = folder_;
        command.arg("-p").arg(prompt).arg("--allowedTools").arg("Bash,Task");
        command.arg(runs_++ == 0 ? "--session-id" : "--resume").arg(session);
        const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        command.stdin_stream = process::NullStream{};
        command.stdout_stream = process::FdStream{fd};
        command.stderr_stream = process::FdStream{fd};
        auto child = process::spawn(command);
        ::close(fd);
        ASSERT_TRUE(child) << child.error();
        auto status = child->wait_for(std::chrono::minutes(3));
        const bool exited = status && *status;
        if (!exited) child->kill_tree(SIGKILL);
        ASSERT_TRUE(exited && (*status)->success()) << prompt << "\n" << read_file(out_);
    }

private:
    std::filesystem::path cli_, folder_;
    std::filesystem::path tmp_ = test_dir() / "claude-tmp";
    std::filesystem::path out_ = test_dir() / "claude-output.txt";
    int runs_ = 0;
    ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
    ScopedEnv base_{"ANTHROPIC_BASE_URL", model.base_url()};
    ScopedEnv key_{"ANTHROPIC_API_KEY", "sk-stand-in"};
    ScopedEnv quiet_{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"};
};

}  // namespace morvellan_test
