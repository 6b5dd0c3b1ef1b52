// The built-in agent's streamed request against the bare HTTP layer: a 2 MB reply in 20,000
// deltas and a 1 MB tool call in 10,000 fragments through stream_reply (events to a null sink),
// against the same bytes from the same stand-in read as lines with one json::parse per data line.
// A second pair checks that the cost of a delta does not grow with the reply: 20,000 deltas in
// one reply against 20 replies of 1,000.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/agent/request/stream.h"
#include "harness/agent/turn/agent_turn.h"
#include "harness/agent/turn/event.h"
#include "json/value.h"
#include "ratio_main.h"
#include "support/chat_completions_standin.h"
#include "system/http/http.h"

namespace {

namespace json = morvellan_server::json;
namespace http = morvellan_server::system::http;
namespace request = morvellan_server::harness::agent::request;
namespace turn = morvellan_server::harness::agent::turn;
using Standin = morvellan_test::ChatCompletionsStandin;

constexpr std::size_t kFragment = 100;

std::string fragment(std::size_t i) {
    std::string text = "token " + std::to_string(i) + " of the reply ";
    text.resize(kFragment, 'x');
    return text;
}

std::vector<std::string> text_events(std::size_t deltas) {
    std::vector<std::string> fragments;
    for (std::size_t i = 0; i < deltas; ++i) fragments.push_back(fragment(i));
    return Standin::text_stream(fragments);
}

std::vector<std::string> tool_events(std::size_t fragments) {
    std::vector<json::Value> deltas;
    json::Value first =
        json::parse(R"({"index":0,"id":"call_1","type":"function","function":{"name":"write_file","arguments":""}})")
            .value();
    deltas.push_back(first);
    for (std::size_t i = 0; i < fragments; ++i) {
        json::Value d = json::parse(R"({"index":0,"function":{}})").value();
        d["function"]["arguments"] = fragment(i);
        deltas.push_back(std::move(d));
    }
    return Standin::tool_call_stream(deltas);
}

Standin& standin() {
    static Standin instance;
    return instance;
}

void queue(const std::vector<std::string>& events, std::size_t times) {
    for (std::size_t i = 0; i < times; ++i) standin().push(Standin::Route::Chat, Standin::Answer::stream(events));
}

turn::AgentTurn& agent() {
    static turn::AgentTurn instance = [] {
        turn::AgentTurn t;
        t.request.baseUrl = standin().base_url();
        t.request.model = "m";
        t.request.provider = "Bench";
        t.request.imagesOk = true;
        t.session_id = "s";
        t.system_prompt = "sys";
        t.conversation.push_back(json::parse(R"({"role":"user","content":"go"})").value());
        return t;
    }();
    return instance;
}

void stream_through_agent(benchmark::State& state, const std::vector<std::string>& events, std::size_t per_iteration) {
    turn::ScopedEventWriter null_sink([](std::string_view line) { benchmark::DoNotOptimize(line.size()); });
    for (auto _ : state) {
        state.PauseTiming();
        queue(events, per_iteration);
        state.ResumeTiming();
        for (std::size_t i = 0; i < per_iteration; ++i) {
            const auto result = request::stream_reply(agent(), nullptr, std::nullopt);
            if (const auto* error = std::get_if<request::RequestError>(&result)) {
                state.SkipWithError(error->message.c_str());
                return;
            }
            benchmark::DoNotOptimize(std::get<request::ModelReply>(result).content.size());
        }
    }
}

// The anchor: the same request through the layer, each data line parsed once, nothing else.
void stream_through_layer(benchmark::State& state, const std::vector<std::string>& events) {
    http::Client client;
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":"go"}],"stream":true})";
    for (auto _ : state) {
        state.PauseTiming();
        queue(events, 1);
        state.ResumeTiming();
        http::Request asked{.method = "POST", .url = standin().base_url() + "/chat/completions", .body = body};
        asked.headers = {{"Content-Type", "application/json"}};
        auto reply = client.open(std::move(asked));
        if (!reply) {
            state.SkipWithError(reply.error().c_str());
            return;
        }
        std::size_t parsed = 0;
        const auto read = reply->read_lines([&](std::string_view line) {
            if (!line.starts_with("data: ") || line == "data: [DONE]") return true;
            parsed += json::parse(line.substr(6)).ok();
            return true;
        });
        if (!read) {
            state.SkipWithError(read.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(parsed);
    }
}

const std::vector<std::string>& text_20000() {
    static const auto events = text_events(20'000);
    return events;
}
const std::vector<std::string>& text_1000() {
    static const auto events = text_events(1'000);
    return events;
}
const std::vector<std::string>& tool_10000() {
    static const auto events = tool_events(10'000);
    return events;
}

void BM_StreamReplyText(benchmark::State& state) { stream_through_agent(state, text_20000(), 1); }
void BM_LayerParseText(benchmark::State& state) { stream_through_layer(state, text_20000()); }
void BM_StreamReplyTool(benchmark::State& state) { stream_through_agent(state, tool_10000(), 1); }
void BM_LayerParseTool(benchmark::State& state) { stream_through_layer(state, tool_10000()); }
void BM_StreamReplyText1000x20(benchmark::State& state) { stream_through_agent(state, text_1000(), 20); }

BENCHMARK(BM_StreamReplyText)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerParseText)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamReplyTool)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerParseTool)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamReplyText1000x20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)standin();
    return morvellan_bench::run_with_ratios(argc, argv,
                                            {{"BM_StreamReplyText/real_time", "BM_LayerParseText/real_time"},
                                             {"BM_StreamReplyTool/real_time", "BM_LayerParseTool/real_time"},
                                             {"BM_StreamReplyText/real_time", "BM_StreamReplyText1000x20/real_time"}});
}
