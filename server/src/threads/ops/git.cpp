// Git in a project folder, with its output captured and a time limit.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "provider/probe/capture.h"
#include "system/host/command.h"
#include "system/process/process.h"
#include "system/scope/cgroup.h"
#include "threads/ops.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::threads::ops {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kGitLimit{120};

}  // namespace

Result<std::string> run_git(const fs::path& folder, const std::vector<std::string>& args) {
    system::process::Command command = system::host::hidden_command("git");
    command.args = args;
    command.cwd = folder;
    command.stdin_stream = system::process::NullStream{};
    command.stdout_stream = system::process::PipeStream{};
    command.stderr_stream = system::process::PipeStream{};
    std::string shown = "git";
    for (const std::string& arg : args) shown += " " + arg;
    const auto failed = [&](const Error& error) { return fail(shown + ": " + error.message); };
    auto child = MV_TRY_WITH(system::scope::spawn_supervised(command), failed);
    provider::probe::CaptureOptions options;
    options.deadline = std::chrono::steady_clock::now() + kGitLimit;
    const auto capture = MV_TRY_WITH(provider::probe::capture_output(child, options), failed);
    if (capture.end == provider::probe::CaptureEnd::Deadline) return fail(shown + ": took too long");
    if (!capture.status || !capture.status->success()) {
        return fail(shown + ": " + std::string(utf8::trim_space(utf8::lossy(capture.err))));
    }
    return utf8::lossy(capture.out);
}

}  // namespace morvellan_server::threads::ops
