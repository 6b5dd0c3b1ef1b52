// The sidebar's list of 1,000 chats of 500 messages each (list_threads on a real server and store)
// against what any list must do at least: copy the 1,000 chat records without their messages.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "persistence/store/store.h"
#include "ratio_main.h"
#include "server.h"
#include "server_home.h"
#include "threads/ops.h"
#include "types/message.h"
#include "types/thread.h"

namespace ms = morvellan_server;
namespace types = morvellan_server::types;

namespace {

constexpr int kChats = 1000;
constexpr int kMessages = 500;

types::Message make_message(int chat, int index) {
    types::Message m;
    m.id = "m-" + std::to_string(chat) + "-" + std::to_string(index);
    m.createdAt = 1767225600000ULL + static_cast<std::uint64_t>(chat) * 100000 + static_cast<std::uint64_t>(index);
    m.status = types::MessageStatus::Complete;
    m.role = index % 2 == 0 ? types::Role::User : types::Role::Assistant;
    m.text = "Renamed `value` to `amount` in src/module_" + std::to_string(index) +
             ".cpp and updated the callers; the tests pass.";
    return m;
}

struct Fixture {
    Fixture() {
        server = base.server;
        std::vector<types::Thread> chats;
        for (int c = 0; c < kChats; ++c) {
            types::Thread t;
            t.id = "chat-" + std::to_string(c);
            t.title = "Chat " + std::to_string(c);
            t.projectId = "p1";
            t.createdAt = 1767225600000ULL + static_cast<std::uint64_t>(c) * 1000;
            t.position = -static_cast<std::int64_t>(t.createdAt);
            for (int i = 0; i < kMessages; ++i) t.messages.push_back(make_message(c, i));
            chats.push_back(std::move(t));
        }
        if (!server->store->insert_threads(chats)) std::abort();
    }
    morvellan_bench::ServerHome base;
    std::shared_ptr<ms::Server> server;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ListThreads(benchmark::State& bench) {
    Fixture& f = fixture();
    for (auto _ : bench) {
        auto listed = ms::threads::ops::list_threads(*f.server);
        if (listed.size() != kChats || listed.front().messages.size() != 1) std::abort();
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ListThreads)->Unit(benchmark::kMillisecond);

// The records alone, made once outside the timing; each round copies all of them.
void BM_CopyRecordsWithoutMessages(benchmark::State& bench) {
    Fixture& f = fixture();
    std::vector<types::Thread> bare = f.server->store->snapshot_threads();
    for (auto& t : bare) t.messages.clear();
    for (auto _ : bench) {
        std::vector<types::Thread> copy = bare;
        if (copy.size() != kChats) std::abort();
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyRecordsWithoutMessages)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_ListThreads", "BM_CopyRecordsWithoutMessages"}});
}
