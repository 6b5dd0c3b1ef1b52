// The session file of a long api chat: a turn loads it once and saves it after every step. Loading
// must cost at most 1.3 times parsing the file's text, and a save at most 1.1 times writing the
// same value's text through the atomic file write.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "harness/agent/turn/agent_turn.h"
#include "harness/agent/turn/session.h"
#include "json/value.h"
#include "long_conversation.h"
#include "ratio_main.h"
#include "system/fs/atomic_write.h"
#include "system/fs/read_file.h"

namespace json = morvellan_server::json;
namespace agent = morvellan_server::harness::agent::turn;
namespace fs = morvellan_server::system::fs;

namespace {

constexpr int kMessages = 20'000;

// A conversation as a long session holds it: user texts, assistant answers with tool calls, and
// tool results, a few hundred bytes each.
agent::AgentTurn& long_turn() {
    static agent::AgentTurn* turn = [] {
        auto* made = new agent::AgentTurn;
        std::string folder = (std::filesystem::temp_directory_path() / "bench-api-session-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        made->session_file = std::filesystem::path(folder) / "api-sessions" / "s.json";
        made->request.model = "provider/model-large";
        made->last_prompt_size = 181'234;
        made->conversation = morvellan_bench::long_conversation(kMessages);
        if (!agent::save_session(*made)) std::abort();
        return made;
    }();
    return *turn;
}

void BM_LoadSession(benchmark::State& state) {
    const auto& file = long_turn().session_file;
    for (auto _ : state) {
        auto loaded = agent::load_session(file);
        if (loaded.conversation.size() != kMessages) state.SkipWithError("not loaded");
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_LoadSession)->Unit(benchmark::kMillisecond);

void BM_ParseSessionText(benchmark::State& state) {
    const auto text = fs::read_whole_file(long_turn().session_file);
    for (auto _ : state) {
        auto value = json::parse(*text);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ParseSessionText)->Unit(benchmark::kMillisecond);

void BM_SaveSession(benchmark::State& state) {
    const auto& turn = long_turn();
    for (auto _ : state) {
        if (!agent::save_session(turn)) state.SkipWithError("not saved");
    }
}
BENCHMARK(BM_SaveSession)->Unit(benchmark::kMillisecond);

void BM_WriteTextAtomically(benchmark::State& state) {
    const auto& turn = long_turn();
    json::Value value{{"context", turn.last_prompt_size},
                      {"messages", json::Value(turn.conversation)},
                      {"model", turn.request.model}};
    const auto target = turn.session_file.parent_path() / "baseline.json";
    for (auto _ : state) {
        const std::string text = json::write_text(value);
        if (!fs::write_file_atomic(target, text, fs::FileMode::OwnerOnly)) state.SkipWithError("not written");
    }
}
BENCHMARK(BM_WriteTextAtomically)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const int code = morvellan_bench::run_with_ratios(
        argc, argv, {{"BM_LoadSession", "BM_ParseSessionText"}, {"BM_SaveSession", "BM_WriteTextAtomically"}});
    std::error_code ec;
    std::filesystem::remove_all(long_turn().session_file.parent_path().parent_path(), ec);
    return code;
}
