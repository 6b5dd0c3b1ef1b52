// An immediate three-argument call through the command table (name lookup, state, reading the
// arguments from the call's JSON text, answering) against its body called with typed values.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "command_table/table.h"
#include "ratio_main.h"

namespace ct = morvellan::command_table;
using morvellan_server::Status;

namespace {

struct Server {
    std::atomic<std::size_t> seen{0};
};

Status rename_body(const std::shared_ptr<Server>& server, const std::string& id, const std::string& title, bool force) {
    server->seen.fetch_add(id.size() + title.size() + (force ? 1 : 0), std::memory_order_relaxed);
    return {};
}

void BM_BodyWithTypedValues(benchmark::State& st) {
    auto server = std::make_shared<Server>();
    const std::string id = "4f1c2b7e", title = "Fix the build";
    for (auto _ : st) {
        Status s = rename_body(server, std::string(id), std::string(title), true);
        benchmark::DoNotOptimize(s);
    }
}

void BM_InvokeHandlerImmediate(benchmark::State& st) {
    auto state = std::make_shared<ct::ManagedState>();
    auto server = std::make_shared<Server>();
    state->manage(server);
    ct::CommandTable table;
    (void)table.set_body("rename_thread",
                         ct::handler(ct::state<Server>("server"), ct::arg<std::string>("id"),
                                     ct::arg<std::string>("title"), ct::arg<bool>("force"),
                                     [](const std::shared_ptr<Server>& s, std::string id, std::string title,
                                        bool force) { return rename_body(s, id, title, force); }));
    const ct::AppHandle app(state);
    std::size_t answers = 0;
    const ct::Resolver::Sink sink = [&answers](ct::Answer a) { answers += a.json.size(); };
    const std::string args = R"({"id":"4f1c2b7e","title":"Fix the build","force":true})";
    for (auto _ : st) {
        ct::Call call;
        call.command = "rename_thread";
        call.arguments = args;
        call.view.app = app;
        call.resolver = ct::Resolver(sink);
        benchmark::DoNotOptimize(table.invoke_handler(std::move(call)));
    }
    benchmark::DoNotOptimize(answers);
}

BENCHMARK(BM_BodyWithTypedValues);
BENCHMARK(BM_InvokeHandlerImmediate);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_InvokeHandlerImmediate", "BM_BodyWithTypedValues"}});
}
