// Starting and reaping /bin/true through the process layer, against posix_spawn and waitpid by hand.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>

#include "ratio_main.h"
#include "system/process/process.h"

extern char** environ;

namespace {

using namespace morvellan_server::system;

void BM_ProcessLayer(benchmark::State& state) {
    process::Command command;
    command.program = "/bin/true";
    for (auto _ : state) {
        auto child = process::spawn(command);
        if (!child) {
            state.SkipWithError(child.error().c_str());
            break;
        }
        auto status = child->wait();
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_ProcessLayer)->UseRealTime();

void BM_PosixSpawnWaitpid(benchmark::State& state) {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_PosixSpawnWaitpid)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    return morvellan_bench::run_with_ratios(argc, argv,
                                            {{"BM_ProcessLayer/real_time", "BM_PosixSpawnWaitpid/real_time"}});
}
