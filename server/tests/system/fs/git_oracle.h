// Git as the judge of ignore rules: fixture trees, the files git reports as untracked and not
// ignored, and the pattern that decided a path.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/test_dir.h"
#include "system/fs/walk.h"
#include "system/helpers.h"
#include "system/process/process.h"

namespace morvellan_test {

// Git's output, run in `folder` with the system config left out; the test's own HOME and XDG
// folders stand for the user's.
inline std::string run_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                           const std::string& input = "") {
    namespace process = morvellan_server::system::process;
    process::Command command;
    command.program = "git";
    command.args = args;
    command.cwd = folder;
    command.set_env("GIT_CONFIG_NOSYSTEM", "1");
    const std::filesystem::path input_file = test_dir() / "git-input";
    write_file(input_file, input);
    const int input_fd = ::open(input_file.c_str(), O_RDONLY | O_CLOEXEC);
    command.stdin_stream = process::FdStream{input_fd};
    command.stdout_stream = process::PipeStream{};
    command.stderr_stream = process::NullStream{};
    auto child = process::spawn(command);
    ::close(input_fd);
    if (!child) return "spawn failed: " + child.error();
    std::string out = read_to_end(child->stdout_pipe());
    (void)child->wait();
    return out;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

// The walker's files under `start`, sorted.
inline std::vector<std::string> walked(const std::filesystem::path& start) {
    std::vector<std::string> files;
    morvellan_server::system::fs::walk_files(start, [&](const morvellan_server::system::fs::WalkedFile& file) {
        files.emplace_back(file.path);
        return true;
    });
    std::sort(files.begin(), files.end());
    return files;
}

// Git's untracked, not ignored files under `start` (nothing is staged in the fixtures), sorted;
// -z keeps names that are not UTF-8 as they are.
inline std::vector<std::string> git_untracked(const std::filesystem::path& start) {
    std::string out = run_git(start, {"ls-files", "-z", "--others", "--exclude-standard"});
    std::vector<std::string> files;
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = out.find('\0', at);
        files.push_back(out.substr(at, end - at));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    // Nested repositories come back as folders (the walker lists their files instead), and links
    // as files (the walker passes them over).
    std::erase_if(files,
                  [&](const std::string& f) { return f.ends_with('/') || std::filesystem::is_symlink(start / f); });
    std::sort(files.begin(), files.end());
    return files;
}

// For a mismatch: what git says decided each of the paths.
inline std::string git_deciding_patterns(const std::filesystem::path& start, const std::vector<std::string>& paths) {
    std::string input;
    for (const auto& p : paths) input += p + "\n";
    return run_git(start, {"check-ignore", "-v", "-n", "--stdin"}, input);
}

inline std::vector<std::string> difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> out;
    std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

}  // namespace morvellan_test
