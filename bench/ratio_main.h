// A benchmark main that also prints, for named pairs, the time of one benchmark over its baseline's
// from the same run: "ratio BM_Ours / BM_Baseline = 0.62 (cpu 0.58)", by wall-clock and by CPU time
// (the steadier one on a loaded machine). With repetitions (best interleaved on a
// busy machine: --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true) each side
// is its median.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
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
                times_[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
                cpu_times_[run.benchmark_name()].push_back(run.GetAdjustedCPUTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios(const std::vector<std::pair<std::string, std::string>>& pairs) const {
        for (const auto& [ours, base] : pairs) {
            const auto a = times_.find(ours), b = times_.find(base);
            if (a == times_.end() || b == times_.end()) continue;
            const double base_time = median(b->second), base_cpu = median(cpu_times_.at(base));
            if (base_time == 0 || base_cpu == 0) continue;
            std::printf("ratio %s / %s = %.4g (cpu %.4g)\n", ours.c_str(), base.c_str(), median(a->second) / base_time,
                        median(cpu_times_.at(ours)) / base_cpu);
        }
    }

private:
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, std::vector<double>> cpu_times_;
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
