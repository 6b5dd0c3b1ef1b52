// Forking a chat of 2,000 messages at its last message (fork_thread on a real server and store)
// against the one insert any fork must make: the same copy, prepared outside the timing, stored
// with insert_threads. Each round's new chat is deleted outside the timing, so the store keeps
// its size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "persistence/store/store.h"
#include "ratio_main.h"
#include "server.h"
#include "server_home.h"
#include "system/uuid.h"
#include "threads/ops.h"
#include "types/message.h"
#include "types/thread.h"

namespace ms = morvellan_server;
namespace types = morvellan_server::types;

namespace {

constexpr int kMessages = 2000;

types::Message make_message(int index) {
    types::Message m;
    m.id = "m-" + std::to_string(index);
    m.createdAt = 1767225600000ULL + static_cast<std::uint64_t>(index);
    m.status = types::MessageStatus::Complete;
    m.role = index % 2 == 0 ? types::Role::User : types::Role::Assistant;
    m.text = "Renamed `value` to `amount` in src/module_" + std::to_string(index) +
             ".cpp and updated the callers; the tests pass.";
    return m;
}

struct Fixture {
    Fixture() {
        server = base.server;
        types::Thread t;
        t.id = "source";
        t.title = "Source";
        t.projectId = "p1";
        t.createdAt = 1767225600000ULL;
        t.position = -static_cast<std::int64_t>(t.createdAt);
        for (int i = 0; i < kMessages; ++i) t.messages.push_back(make_message(i));
        last = t.messages.back().id;
        // What a fork stores: every message under a new id.
        copy = t;
        copy.id = "copy";
        copy.title = "Source (fork)";
        copy.messages = {};
        for (const auto& m : t.messages) {
            types::Message renamed = m;
            renamed.id = ms::system::new_uuid();
            copy.messages.push_back(std::move(renamed));
        }
        if (!server->store->insert_threads({std::move(t)})) std::abort();
    }
    morvellan_bench::ServerHome base;
    std::shared_ptr<ms::Server> server;
    std::string last;
    types::Thread copy;
};

Fixture& fixture() {
    static Fixture made;
    return made;
}

void BM_ForkThread(benchmark::State& bench) {
    Fixture& f = fixture();
    for (auto _ : bench) {
        auto fork = ms::threads::ops::fork_thread(*f.server, "source", f.last);
        if (!fork || fork->messages.size() != kMessages) std::abort();
        bench.PauseTiming();
        if (!f.server->store->delete_thread(fork->id)) std::abort();
        bench.ResumeTiming();
    }
}
BENCHMARK(BM_ForkThread)->Unit(benchmark::kMillisecond);

void BM_InsertCopy(benchmark::State& bench) {
    Fixture& f = fixture();
    for (auto _ : bench) {
        if (!f.server->store->insert_threads({f.copy})) std::abort();
        bench.PauseTiming();
        if (!f.server->store->delete_thread(f.copy.id)) std::abort();
        bench.ResumeTiming();
    }
}
BENCHMARK(BM_InsertCopy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_ForkThread", "BM_InsertCopy"}});
}
