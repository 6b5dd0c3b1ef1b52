// The sidebar's list (list_threads on a real server and store) of 1,000 chats of 500 messages and
// of 200 chats of 5,000, against what any list must do at least: copy every chat record and the
// one message each summary carries, its last. Copying the records without any message is shown
// beside them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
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
    Fixture(int chat_count, int message_count) : chats(chat_count) {
        server = base.server;
        std::vector<types::Thread> made;
        for (int c = 0; c < chat_count; ++c) {
            types::Thread t;
            t.id = "chat-" + std::to_string(c);
            t.title = "Chat " + std::to_string(c);
            t.projectId = "p1";
            t.createdAt = 1767225600000ULL + static_cast<std::uint64_t>(c) * 1000;
            t.position = -static_cast<std::int64_t>(t.createdAt);
            for (int i = 0; i < message_count; ++i) t.messages.push_back(make_message(c, i));
            made.push_back(std::move(t));
        }
        if (!server->store->insert_threads(std::move(made))) std::abort();
    }
    std::size_t chats;
    morvellan_bench::ServerHome base;
    std::shared_ptr<ms::Server> server;
};

// One store per size, made on first use and kept for the whole run.
Fixture& fixture(const benchmark::State& bench) {
    static std::map<std::pair<int, int>, std::unique_ptr<Fixture>> made;
    const std::pair<int, int> size{static_cast<int>(bench.range(0)), static_cast<int>(bench.range(1))};
    auto& f = made[size];
    if (!f) f = std::make_unique<Fixture>(size.first, size.second);
    return *f;
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({1000, 500})->Args({200, 5000})->Unit(benchmark::kMillisecond);
}

void BM_ListThreads(benchmark::State& bench) {
    Fixture& f = fixture(bench);
    for (auto _ : bench) {
        auto listed = ms::threads::ops::list_threads(*f.server);
        if (listed.size() != f.chats || listed.front().messages.size() != 1) std::abort();
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ListThreads)->Apply(sizes);

// The records without messages, made once outside the timing, and the store's own last messages;
// each round copies every record and then its last message into it.
void BM_CopyRecordsWithLastMessage(benchmark::State& bench) {
    Fixture& f = fixture(bench);
    const std::vector<types::Thread> stored = f.server->store->snapshot_threads();
    std::vector<types::Thread> bare = stored;
    for (auto& t : bare) t.messages.clear();
    for (auto _ : bench) {
        std::vector<types::Thread> copy;
        copy.reserve(bare.size());
        for (std::size_t i = 0; i < bare.size(); ++i) {
            copy.push_back(bare[i]);
            copy.back().messages.push_back(stored[i].messages.back());
        }
        if (copy.size() != f.chats) std::abort();
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyRecordsWithLastMessage)->Apply(sizes);

// The records alone, made once outside the timing; each round copies all of them.
void BM_CopyRecordsWithoutMessages(benchmark::State& bench) {
    Fixture& f = fixture(bench);
    std::vector<types::Thread> bare = f.server->store->snapshot_threads();
    for (auto& t : bare) t.messages.clear();
    for (auto _ : bench) {
        std::vector<types::Thread> copy = bare;
        if (copy.size() != f.chats) std::abort();
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyRecordsWithoutMessages)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv,
                                            {{"BM_ListThreads/1000/500", "BM_CopyRecordsWithLastMessage/1000/500"},
                                             {"BM_ListThreads/200/5000", "BM_CopyRecordsWithLastMessage/200/5000"},
                                             {"BM_ListThreads/1000/500", "BM_CopyRecordsWithoutMessages/1000/500"},
                                             {"BM_ListThreads/200/5000", "BM_CopyRecordsWithoutMessages/200/5000"}});
}
