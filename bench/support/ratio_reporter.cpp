#include "bench/support/ratio_reporter.hpp"

#include <cstdio>

namespace orvek::bench {

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
}

void RatioReporter::Finalize() {
    ConsoleReporter::Finalize();
    for (const Ratio& ratio : ratios_) {
        auto measured = times_.find(ratio.name);
        auto base = times_.find(ratio.baselineName);
        if (measured == times_.end() || base == times_.end() || base->second <= 0) continue;
        std::printf("%s = %.2f x %s%s\n", ratio.what.c_str(), measured->second / base->second,
                    ratio.baseline.c_str(), ratio.goal.c_str());
    }
}

int runBenchmarks(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace orvek::bench
