// A git repository of 10,000 committed files with 100 of them changed since, for the benches of
// what runs git on a project: made once in a temporary folder with a private HOME and config,
// removed at exit. Git runs through the process layer, as the code measured does.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "system/process/capture.h"
#include "system/process/process.h"

namespace morvellan_bench {

// Git's standard output, or nothing when it fails; on that index file when one is given.
inline std::optional<std::string> git_out(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                          const std::filesystem::path& index = {}) {
    namespace process = morvellan_server::system::process;
    process::Command command;
    command.program = "git";
    command.args = args;
    command.cwd = folder;
    if (!index.empty()) command.set_env("GIT_INDEX_FILE", index.string());
    command.stdin_stream = process::NullStream{};
    command.stdout_stream = process::PipeStream{};
    command.stderr_stream = process::PipeStream{};
    auto child = process::spawn(command);
    if (!child) return std::nullopt;
    auto capture = process::capture_output(*child, {.deadline = std::chrono::steady_clock::time_point::max()});
    if (!capture || !capture->status || !capture->status->success()) return std::nullopt;
    return capture->out;
}

inline void write_file(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The top folder of the repository: files "d<i / 100>/f<i>.txt", every hundredth one changed.
inline const std::filesystem::path& changed_repository() {
    namespace fs = std::filesystem;
    // Made in its constructor, so that no copy of it removes the folder early.
    struct Made {
        Made() {
            std::string pattern = (fs::temp_directory_path() / "bench-git-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) std::abort();
            dir = pattern;
            repo = dir / "repo";
            ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
            ::setenv("HOME", dir.c_str(), 1);
            for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(name, "Bench", 1);
            for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(name, "bench@example.com", 1);
            if (!git_out(dir, {"init", "-q", "-b", "main", repo.string()})) std::abort();
            for (int i = 0; i < 10'000; ++i) {
                write_file(repo / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt"),
                           "line one\nline two\nline " + std::to_string(i) + "\n");
            }
            if (!git_out(repo, {"add", "-A"}) || !git_out(repo, {"commit", "-q", "-m", "files"})) std::abort();
            for (int i = 0; i < 10'000; i += 100) {
                write_file(repo / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt"),
                           "changed\nlines\n");
            }
        }
        ~Made() {
            std::error_code error;
            fs::remove_all(dir, error);
        }
        Made(const Made&) = delete;
        Made& operator=(const Made&) = delete;
        fs::path dir;
        fs::path repo;
    };
    static const Made made;
    return made.repo;
}

}  // namespace morvellan_bench
