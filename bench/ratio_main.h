// A benchmark main that also prints, for named pairs, the time of one benchmark over its baseline's
// from the same run: "ratio BM_Ours / BM_Baseline = 0.62".
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace morvellan_bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios(const std::vector<std::pair<std::string, std::string>>& pairs) const {
        for (const auto& [ours, base] : pairs) {
            const auto a = times_.find(ours), b = times_.find(base);
            if (a == times_.end() || b == times_.end() || b->second == 0) continue;
            std::printf("ratio %s / %s = %.3f\n", ours.c_str(), base.c_str(), a->second / b->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

inline int run_with_ratios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios(pairs);
    benchmark::Shutdown();
    return 0;
}

}  // namespace morvellan_bench
