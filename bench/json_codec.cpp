// Reading and writing a record-heavy text through the codec, against nlohmann's parse and dump.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"
#include "json/record.h"
#include "ratio_main.h"

namespace json = morvellan_server::json;

namespace bench_records {

enum class Stage : std::uint8_t { Queued, Running, Done, Failed };
MV_JSON_ENUM(Stage);

struct Entry {
    std::string id;
    std::string title;
    std::string path;
    Stage stage = Stage::Queued;
    std::uint64_t startedAt = 0;
    std::optional<std::uint64_t> finishedAt;
    std::int64_t delta = 0;
    double score = 0;
    bool pinned = false;
    std::vector<std::string> tags;
    std::vector<std::uint32_t> lines;
    std::optional<std::string> note;
};
MV_JSON_RECORD(Entry);

MV_JSON_ENUM(Stage) {
    static const auto d = json::enumeration<Stage>(
        {{"queued", Stage::Queued}, {"running", Stage::Running}, {"done", Stage::Done}, {"failed", Stage::Failed}});
    return d;
}

MV_JSON_RECORD(Entry) {
    static const auto d =
        json::record<Entry>("Entry", {
                                         json::required<&Entry::id>("id"),
                                         json::required<&Entry::title>("title"),
                                         json::required<&Entry::path>("path"),
                                         json::required<&Entry::stage>("stage"),
                                         json::required<&Entry::startedAt>("startedAt"),
                                         json::optional<&Entry::finishedAt>("finishedAt"),
                                         json::defaulted<&Entry::delta>("delta"),
                                         json::defaulted<&Entry::score>("score"),
                                         json::defaulted<&Entry::pinned>("pinned"),
                                         json::defaulted<&Entry::tags>("tags"),
                                         json::defaulted<&Entry::lines>("lines"),
                                         json::optional_defaulted<&Entry::note>("note").omit_if_none(),
                                     });
    return d;
}

}  // namespace bench_records

namespace {

using bench_records::Entry;

std::vector<Entry> make_entries() {
    std::vector<Entry> out(10000);
    for (std::size_t i = 0; i < out.size(); ++i) {
        Entry& e = out[i];
        e.id = "tool-" + std::to_string(i * 7919);
        e.title = "Edit src/module_" + std::to_string(i % 97) + ".rs: rename \"value\" to \"amount\"";
        e.path = "/home/user/projects/app/src/module_" + std::to_string(i % 97) + "/file_" + std::to_string(i) + ".rs";
        e.stage = static_cast<bench_records::Stage>(i % 4);
        e.startedAt = 1767225600000ULL + i * 1375;
        if (i % 3) e.finishedAt = e.startedAt + 420;
        e.delta = static_cast<std::int64_t>(i % 13) - 6;
        e.score = 0.125 * static_cast<double>(i % 31);
        e.pinned = i % 5 == 0;
        e.tags = {"edit", "rust", i % 2 ? "large" : "small"};
        e.lines = {static_cast<std::uint32_t>(i % 400), static_cast<std::uint32_t>(i % 400 + 12), 3};
        if (i % 7 == 0) e.note = "café ☕ follow-up\n";
    }
    return out;
}

const std::vector<Entry>& entries() {
    static const auto v = make_entries();
    return v;
}

const std::string& text() {
    static const std::string t = json::to_text(entries());
    return t;
}

void BM_CodecRead(benchmark::State& state) {
    for (auto _ : state) {
        auto r = json::from_text<std::vector<Entry>>(text());
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_NlohmannParse(benchmark::State& state) {
    for (auto _ : state) {
        auto v = nlohmann::json::parse(text());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_CodecWrite(benchmark::State& state) {
    for (auto _ : state) {
        auto t = json::to_text(entries());
        benchmark::DoNotOptimize(t);
    }
}

void BM_NlohmannDump(benchmark::State& state) {
    const auto v = nlohmann::json::parse(text());
    for (auto _ : state) {
        auto t = v.dump();
        benchmark::DoNotOptimize(t);
    }
}

BENCHMARK(BM_CodecRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodecWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(
        argc, argv, {{"BM_CodecRead", "BM_NlohmannParse"}, {"BM_CodecWrite", "BM_NlohmannDump"}});
}
