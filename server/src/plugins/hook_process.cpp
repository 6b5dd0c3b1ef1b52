#include "plugins/hook_process.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "system/host/shells.h"
#include "system/os_error.h"
#include "system/process/capture.h"
#include "system/process/process.h"
#include "system/scope/cgroup.h"
#include "system/write_all.h"

namespace morvellan_server::plugins {
namespace {

using system::process::Fd;

// Longer deadlines would overflow the clock; no hook asks for more than a year.
constexpr std::uint64_t kLongestTimeoutSecs = 366ULL * 24 * 3600;

Result<Fd> input_file(std::string_view text) {
    Fd fd(::memfd_create("hook-input", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return fail(system::os_error_text(errno));
    MV_TRY(system::write_all(fd.get(), text));
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(system::os_error_text(errno));
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return fail(system::os_error_text(errno));
    return fd;
}

}  // namespace

HookRun run_hook_process(const HookProcess& hook) {
    HookRun run;
    auto command = system::host::shell_command(hook.command);
    if (!command) {
        run.end = HookEnd::NoShell;
        return run;
    }
    const auto start = std::chrono::steady_clock::now();
    command->cwd = hook.cwd;
    for (const auto& change : hook.env) command->env.push_back(change);
    Fd input;
    if (hook.input) {
        auto file = input_file(*hook.input);
        if (!file) {
            run.end = HookEnd::NotStarted;
            run.start_error = file.error();
            return run;
        }
        input = std::move(*file);
        command->stdin_stream = system::process::FdStream{input.get()};
    } else {
        command->stdin_stream = system::process::NullStream{};
    }
    command->stdout_stream = system::process::PipeStream{};
    command->stderr_stream = system::process::PipeStream{};
    // Supervised: what the command leaves behind, even in a session of its own, ends with it.
    auto child = system::scope::spawn_supervised(*command);
    input.reset();
    if (!child) {
        run.end = HookEnd::NotStarted;
        run.start_error = child.error();
        return run;
    }

    system::process::CaptureOptions options;
    options.deadline = start + std::chrono::seconds(std::min(hook.timeout_secs, kLongestTimeoutSecs));
    options.keep = hook.keep;
    auto capture = system::process::capture_output(*child, options);
    if (!capture || capture->end != system::process::CaptureEnd::Exited) {
        run.end = HookEnd::TimedOut;
        return run;
    }
    run.end = HookEnd::Exited;
    run.code = capture->status ? capture->status->code : std::nullopt;
    run.out = std::move(capture->out);
    run.err = std::move(capture->err);
    return run;
}

}  // namespace morvellan_server::plugins
