// The compaction check before each request of a long api chat: the size estimate over the whole
// conversation and the tool definitions written out afresh. It must cost at most twice one deep
// copy of the conversation. Trimming, which changes the conversation and runs only inside
// compaction, is measured apart on a fresh copy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness/agent/context/budget.h"
#include "harness/agent/turn/agent_turn.h"
#include "harness/tools/describe/catalogue.h"
#include "json/value.h"
#include "long_conversation.h"
#include "ratio_main.h"

namespace json = morvellan_server::json;
namespace agent = morvellan_server::harness::agent;

namespace {

constexpr int kMessages = 20'000;

// A long session's conversation: user texts, assistant answers with tool calls and tool results,
// a few hundred bytes each; a context length known and far above it, so the check runs whole.
agent::turn::AgentTurn& long_turn() {
    static agent::turn::AgentTurn* turn = [] {
        auto* made = new agent::turn::AgentTurn;
        made->system_prompt = std::string(12'000, 's');
        made->tools = morvellan_server::harness::tools::describe::tool_definitions(false);
        made->context_length = std::optional<std::uint64_t>{1'000'000'000};
        made->last_prompt_size = 181'234;
        made->conversation = morvellan_bench::long_conversation(kMessages);
        return made;
    }();
    return *turn;
}

void BM_CompactionCheck(benchmark::State& state) {
    auto& turn = long_turn();
    for (auto _ : state) {
        const bool compact = agent::context::needs_compaction(turn);
        if (compact) state.SkipWithError("compaction due");
        benchmark::DoNotOptimize(compact);
    }
}
BENCHMARK(BM_CompactionCheck)->Unit(benchmark::kMillisecond);

void BM_CopyConversation(benchmark::State& state) {
    const auto& turn = long_turn();
    for (auto _ : state) {
        std::vector<json::Value> copy = turn.conversation;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyConversation)->Unit(benchmark::kMillisecond);

// One trim of a fresh copy each time; the copy is made outside the timing.
void BM_TrimContext(benchmark::State& state) {
    agent::turn::AgentTurn turn;
    for (auto _ : state) {
        state.PauseTiming();
        turn.conversation = long_turn().conversation;
        state.ResumeTiming();
        const bool trimmed = agent::context::trim_context(turn);
        if (!trimmed) state.SkipWithError("not trimmed");
        benchmark::DoNotOptimize(turn.conversation);
    }
}
BENCHMARK(BM_TrimContext)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(
        argc, argv, {{"BM_CompactionCheck", "BM_CopyConversation"}, {"BM_TrimContext", "BM_CopyConversation"}});
}
