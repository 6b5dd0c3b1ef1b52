// Comparing the messages of a chat, as the store does on every change of a chat: the record's own
// equality against comparing the messages' written texts. Also counts what the equality allocates.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "json/codec.h"
#include "ratio_main.h"
#include "types/message.h"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The compiler takes these replacements for a mismatch with the replaced operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace json = morvellan_server::json;
using morvellan_server::types::Message;

const char* const kReply =
    R"({"id":"m","role":"assistant","text":"Renamed the field and updated every caller; the build passes.",)"
    R"("createdAt":1700000000000,"status":"complete","tools":[)"
    R"({"id":"t1","name":"Bash","summary":"cargo build","status":"done","startedAt":1,"endedAt":2,"output":"ok"},)"
    R"({"id":"t2","name":"Edit","summary":"src/lib.rs","status":"done","lines":{"added":12,"removed":4}}],)"
    R"("plan":[{"text":"rename","status":"done"},{"text":"build","status":"done"}],"files":["src/lib.rs","src/main.rs"],)"
    R"("error":null,"approvals":[{"id":"a1","title":"Run command","detail":"cargo build","status":"allowed",)"
    R"("answers":{"q1":["yes"],"q2":["a","b"]},"kind":"command","suggestions":["cargo *"],)"
    R"("rule":{"scope":{"type":"project","projectId":"p"},"ruleId":"r"}}],"attachments":[],"steer":false,)"
    R"("queued":false,"background":[],"cutOff":false,"refusal":null,"parts":[{"type":"thinking","text":"Look first.",)"
    R"("startedAt":1,"endedAt":2},{"type":"tool","id":"t1"},{"type":"approval","id":"a1"},{"type":"tool","id":"t2"},)"
    R"({"type":"text","text":"Renamed the field and updated every caller; the build passes."}],"finishedAt":3,)"
    R"("usage":{"input":1000,"cacheRead":20000,"cacheWrite":300,"output":400,"context":21000},)"
    R"("turn":{"before":"4b825dc642cb6eb9a060e54bf8d69288fbee4904","after":"9daeafb9864cf43055ae93beb0afd6c7d144bfa4"}})";

std::vector<Message> chat() {
    std::vector<Message> out;
    for (int i = 0; i < 200; ++i) {
        Message m = json::from_text<Message>(kReply).value();
        m.id = "m" + std::to_string(i);
        out.push_back(std::move(m));
    }
    return out;
}

void BM_MessageEquality(benchmark::State& state) {
    const auto a = chat();
    const auto b = chat();
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = g_allocations.load(std::memory_order_relaxed);
        bool all = true;
        for (std::size_t i = 0; i < a.size(); ++i) all = all && a[i] == b[i];
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(all);
    }
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_WrittenTextEquality(benchmark::State& state) {
    const auto a = chat();
    const auto b = chat();
    for (auto _ : state) {
        bool all = true;
        for (std::size_t i = 0; i < a.size(); ++i) all = all && json::to_text(a[i]) == json::to_text(b[i]);
        benchmark::DoNotOptimize(all);
    }
}

BENCHMARK(BM_MessageEquality)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WrittenTextEquality)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_MessageEquality", "BM_WrittenTextEquality"}});
}
