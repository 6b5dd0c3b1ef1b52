// The workspace's git runner: the command, its environment and its captured output.
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "system/host/command.h"
#include "system/os_error.h"
#include "system/process/capture.h"
#include "system/process/process.h"
#include "utf8/space.h"
#include "utf8/utf8.h"
#include "workspace/git.h"

namespace morvellan_server::workspace::git {

namespace {

namespace process = system::process;

constexpr std::string_view kRepositoryEnv[] = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
};

}  // namespace

Error git_failure(const std::vector<std::string>& args, std::string_view err) {
    std::string shown = "git";
    for (const std::string& arg : args) shown.append(" ").append(arg);
    return fail(shown + ": " + std::string(utf8::trim_space(utf8::lossy(err))));
}

process::Command git_command(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    process::Command command = system::host::hidden_command("git");
    command.args = args;
    command.cwd = folder;
    for (std::string_view name : kRepositoryEnv) command.remove_env(std::string(name));
    // A path is always itself: `*` or `:(glob)*` would otherwise name other files.
    command.set_env("GIT_LITERAL_PATHSPECS", "1");
    command.stdin_stream = process::NullStream{};
    command.stdout_stream = process::PipeStream{};
    command.stderr_stream = process::PipeStream{};
    return command;
}

bool is_git_missing(const Error& start_error) { return start_error.message == system::os_error_text(ENOENT); }

namespace {

Result<process::Capture> capture_until(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                       std::chrono::steady_clock::time_point deadline) {
    process::Command command = git_command(folder, args);
    command.set_env("GIT_OPTIONAL_LOCKS", "0");
    process::Child child = MV_TRY(process::spawn(command));
    return process::capture_output(child, {.deadline = deadline});
}

}  // namespace

Result<GitOutput> git_process(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    process::Capture capture = MV_TRY(capture_until(folder, args, std::chrono::steady_clock::time_point::max()));
    return GitOutput{capture.status.value_or(process::ExitStatus{}), std::move(capture.out), std::move(capture.err)};
}

Result<std::string> run_git_until(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                  std::chrono::steady_clock::time_point deadline) {
    const process::Capture capture = MV_TRY_WITH(capture_until(folder, args, deadline),
                                                 [](Error e) { return fail("Failed to run git: " + e.message); });
    if (capture.end == process::CaptureEnd::Deadline) return git_failure(args, "took too long");
    if (!capture.status || !capture.status->success()) return git_failure(args, capture.err);
    return utf8::lossy(capture.out);
}

Result<GitOutput> capture_git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    return MV_TRY_WITH(git_process(folder, args), [](Error e) { return fail("Failed to run git: " + e.message); });
}

Result<std::string> run_git_bytes(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    GitOutput output = MV_TRY(capture_git(folder, args));
    if (!output.status.success()) return git_failure(args, output.err);
    return std::move(output.out);
}

Result<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    return utf8::lossy(MV_TRY(run_git_bytes(folder, args)));
}

}  // namespace morvellan_server::workspace::git
