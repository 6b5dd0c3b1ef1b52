// 200 MB of a background job's output through its two readers, read by job_output calls, against
// the same command's pipes drained into nothing through the process layer.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "json/value.h"
#include "orchestration/tasks/jobs/jobs.h"
#include "ratio_main.h"
#include "system/host/shells.h"
#include "system/process/process.h"
#include "system/scope/scope.h"

namespace {

using namespace morvellan_server;
namespace jobs = orchestration::tasks::jobs;

constexpr const char* kCommand = "head -c 200000000 /dev/zero";

system::scope::ScopeHost no_scopes() {
    system::scope::ScopeHost host;
    host.slice = system::scope::installation_slice("bench");
    return host;
}

bool drained(orchestration::turn::runner::TurnRegistry& turns, const std::string& id) {
    auto job = turns.find_job(id);
    if (!job) return true;
    jobs::JobLock lock(job->lock);
    return job->open_readers == 0 && job->state != jobs::Job::State::Running;
}

void BM_JobOutput(benchmark::State& state) {
    system::scope::Scopes scopes(no_scopes());
    orchestration::turn::runner::TurnRegistry turns(scopes);
    jobs::JobsContext context{.chat_id = "c", .registry = &turns, .cwd = "/"};
    std::uint64_t id = 0;
    for (auto _ : state) {
        const auto started =
            jobs::call_jobs_tool(context, "bash", json::Value{{"command", kCommand}, {"run_in_background", true}}, {});
        if (started.first) {
            state.SkipWithError(started.second.c_str());
            break;
        }
        const std::string job_id = std::to_string(++id);
        const json::Value read{{"job_id", job_id}, {"wait", true}, {"timeout_ms", 10}};
        std::size_t seen = 0;
        for (bool last = false; !last;) {
            last = drained(turns, job_id);
            seen += jobs::call_jobs_tool(context, "job_output", read, {}).second.size();
        }
        benchmark::DoNotOptimize(seen);
    }
    jobs::stop_all_jobs(turns);
}
BENCHMARK(BM_JobOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DrainPipes(benchmark::State& state) {
    for (auto _ : state) {
        auto command = system::host::shell_command(kCommand);
        if (!command) {
            state.SkipWithError("no shell");
            break;
        }
        command->cwd = "/";
        command->stdin_stream = system::process::NullStream{};
        command->stdout_stream = system::process::PipeStream{};
        command->stderr_stream = system::process::PipeStream{};
        auto child = system::process::spawn(*command);
        if (!child) {
            state.SkipWithError(child.error().c_str());
            break;
        }
        pollfd fds[2] = {{child->stdout_pipe().get(), POLLIN, 0}, {child->stderr_pipe().get(), POLLIN, 0}};
        static char piece[8192];
        std::size_t seen = 0;
        for (int open = 2; open > 0;) {
            if (::poll(fds, 2, -1) < 0) break;
            for (auto& fd : fds) {
                if (fd.fd < 0 || fd.revents == 0) continue;
                const ssize_t n = ::read(fd.fd, piece, sizeof piece);
                if (n > 0) {
                    seen += static_cast<std::size_t>(n);
                } else {
                    fd.fd = -1;
                    --open;
                }
            }
        }
        auto status = child->wait();
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(seen);
    }
}
BENCHMARK(BM_DrainPipes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_JobOutput/real_time", "BM_DrainPipes/real_time"}});
}
