// A task command with three arguments through the command table (name lookup, state, reading the
// arguments, the call moved onto the blocking pool, run_blocking, answering) against the same body
// handed to the blocking pool and awaited.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "command_table/table.h"
#include "commands/support/blocking.h"
#include "ratio_main.h"
#include "system/pool/pool.h"

namespace ct = morvellan::command_table;
using morvellan_server::Result;

namespace {

struct Server {
    std::atomic<std::size_t> seen{0};
};

Result<std::size_t> branch_body(const std::shared_ptr<Server>& server, const std::string& project,
                                const std::string& branch, bool create) {
    return server->seen.fetch_add(project.size() + branch.size() + (create ? 1 : 0), std::memory_order_relaxed);
}

// One answer awaited by the benchmark's thread.
class Done {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_one();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
        open_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

void BM_PoolRoundTrip(benchmark::State& st) {
    auto server = std::make_shared<Server>();
    auto& pool = morvellan_server::system::pool::shared_pool();
    Done done;
    const std::string project = "4f1c2b7e", branch = "fix-the-build";
    for (auto _ : st) {
        (void)pool.submit([&, server, project = std::string(project), branch = std::string(branch)] {
            Result<std::size_t> r = branch_body(server, project, branch, true);
            benchmark::DoNotOptimize(r);
            done.open();
        });
        done.wait();
    }
}

void BM_TaskCall(benchmark::State& st) {
    auto state = std::make_shared<ct::ManagedState>();
    auto server = std::make_shared<Server>();
    state->manage(server);
    ct::CommandTable table;
    (void)table.set_body(
        "git_branch",
        ct::handler(ct::state<Server>("server"), ct::arg<std::string>("projectId"), ct::arg<std::string>("branch"),
                    ct::arg<bool>("create"),
                    [](const std::shared_ptr<Server>& s, std::string project, std::string branch, bool create) {
                        return morvellan::commands::support::run_blocking(
                            [s, project = std::move(project), branch = std::move(branch), create] {
                                return branch_body(s, project, branch, create);
                            });
                    }));
    const ct::AppHandle app(state);
    Done done;
    std::size_t answers = 0;
    const ct::Resolver::Sink sink = [&](ct::Answer a) {
        answers += a.json.size();
        done.open();
    };
    const std::string args = R"({"projectId":"4f1c2b7e","branch":"fix-the-build","create":true})";
    for (auto _ : st) {
        ct::Call call;
        call.command = "git_branch";
        call.arguments = args;
        call.view.app = app;
        call.resolver = ct::Resolver(sink);
        benchmark::DoNotOptimize(table.invoke_handler(std::move(call)));
        done.wait();
    }
    benchmark::DoNotOptimize(answers);
}

BENCHMARK(BM_PoolRoundTrip);
BENCHMARK(BM_TaskCall);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_TaskCall", "BM_PoolRoundTrip"}});
}
