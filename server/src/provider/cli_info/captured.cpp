#include "provider/cli_info/captured.h"

#include "provider/probe/text.h"
#include "system/host/command.h"
#include "system/host/environment.h"
#include "system/process/capture.h"
#include "system/process/process.h"
#include "system/scope/cgroup.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::cli_info {
namespace {

using Clock = std::chrono::steady_clock;

std::string command_text(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::string text = utf8::lossy(program.native());
    for (const std::string& arg : args) text += " " + arg;
    return text;
}

}  // namespace

Result<std::string> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args) {
    return run_captured(program, args, kCapturedLimit);
}

Result<std::string> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) {
    system::process::Command command = system::host::hidden_command_path(program);
    command.args = args;
    command.stdin_stream = system::process::NullStream{};
    command.stdout_stream = system::process::PipeStream{};
    command.stderr_stream = system::process::PipeStream{};
    const auto could_not_run = [&](const Error& error) {
        return fail("Could not run " + utf8::lossy(program.native()) + ": " + error.message);
    };
    auto child = MV_TRY_WITH(system::scope::spawn_supervised(command), could_not_run);

    system::process::CaptureOptions options;
    options.deadline = Clock::now() + limit;
    options.poll_interval = std::chrono::milliseconds(20);
    options.chunk = 16 * 1024;
    options.keep = kStreamKeep;
    const system::process::Capture capture =
        MV_TRY_WITH(system::process::capture_output(child, options), could_not_run);
    if (capture.end == system::process::CaptureEnd::Deadline)
        return fail(command_text(program, args) + " took too long");

    std::string out = utf8::lossy(capture.out);
    std::string chosen = probe::trim_white(out).empty() ? utf8::lossy(capture.err) : std::move(out);
    const bool succeeded = capture.status && capture.status->success();
    if (!succeeded && probe::trim_white(chosen).empty()) return fail(command_text(program, args) + " failed");
    return chosen;
}

Result<std::string> run_cli_command(const std::filesystem::path& program, CliCommand command) {
    return cut_for_display(MV_TRY(run_captured(program, command_args(command))));
}

std::string cut_for_display(std::string text) {
    if (text.size() <= kShownBytes) return text;
    text.resize(utf8::cut_at_char_boundary(text, kShownBytes).size());
    text += "\n\u2026";
    return text;
}

}  // namespace morvellan_server::provider::cli_info
