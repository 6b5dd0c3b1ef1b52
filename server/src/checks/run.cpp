#include "checks/run.h"

#include <csignal>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "logging/thread.h"
#include "system/host/shells.h"
#include "system/process/fd.h"
#include "system/scope/job.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::checks::run {
namespace {

namespace process = system::process;
using Clock = std::chrono::steady_clock;

// One output stream read to its end, keeping only its last kKeptBytes. `text` is set when the
// reader finishes, so a reader that ended abnormally leaves it empty.
struct Reader {
    process::Fd pipe;
    std::string text;
    std::thread thread;
};

void read_stream(Reader& reader) {
    std::string kept;
    std::string buffer(kKeptBytes, '\0');
    while (reader.pipe) {
        auto got = process::read_some(reader.pipe, buffer.data(), buffer.size());
        if (!got || *got == 0) break;
        kept.append(buffer.data(), *got);
        if (kept.size() > kKeptBytes) kept.erase(0, kept.size() - kKeptBytes);
    }
    reader.pipe.reset();
    reader.text = utf8::lossy(kept);
}

void join(Reader& reader) {
    if (reader.thread.joinable()) reader.thread.join();
}

// Ends what the command left running: the job, or the tree when there is no job.
void end_all(const system::scope::JobChild& started) {
    if (started.job)
        started.job->terminate();
    else
        started.child.kill_tree(SIGKILL);
}

}  // namespace

std::string join_output(std::string out, std::string_view err) {
    if (utf8::trim_space(err).empty()) return out;
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out.append(err);
    return out;
}

Result<CheckRun> run_check_command(const std::filesystem::path& root, std::string_view command,
                                   std::chrono::milliseconds limit) {
    auto prepared = system::host::shell_command(command);
    if (!prepared) return fail(std::string(kNoShell));
    prepared->cwd = root;
    prepared->set_env("CI", "1").set_env("NO_COLOR", "1").set_env("FORCE_COLOR", "0").set_env("CLICOLOR", "0");

    const auto start = Clock::now();
    const auto deadline = start + limit;
    auto spawned = system::scope::spawn_in_job(std::move(*prepared), process::NullStream{});
    if (!spawned) return fail(std::string(kDidNotStart) + spawned.error());
    system::scope::JobChild started = std::move(*spawned);

    Reader out{std::move(started.child.stdout_pipe()), {}, {}};
    Reader err{std::move(started.child.stderr_pipe()), {}, {}};
    for (Reader* reader : {&out, &err}) {
        auto thread = logging::start_thread("check-output", kLogTarget, [reader] { read_stream(*reader); });
        if (!thread) {
            // The job's end closes every writer of the pipes, so a reader that started finishes.
            end_all(started);
            join(out);
            join(err);
            return fail(std::string(kDidNotStart) + thread.error());
        }
        reader->thread = std::move(*thread);
    }

    CheckRun run;
    while (true) {
        const auto now = Clock::now();
        const auto step = std::min(now + kPollStep, std::max(now, deadline));
        auto exited = started.child.wait_until(step);
        if (!exited) {
            end_all(started);
            join(out);
            join(err);
            return fail(std::string(kCouldNotWait) + exited.error());
        }
        if (*exited) {
            end_all(started);
            run.success = (*exited)->success();
            break;
        }
        if (Clock::now() >= deadline) {
            end_all(started);
            (void)started.child.wait();
            run.timed_out = true;
            break;
        }
    }
    run.duration = Clock::now() - start;
    join(out);
    join(err);
    run.output = join_output(std::move(out.text), err.text);
    return run;
}

}  // namespace morvellan_server::checks::run
