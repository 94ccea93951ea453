/*
 * Files each finished run's time, label and rates under its benchmark name, then compares pairs of
 * those times at the end. The library calls ReportRuns as results arrive and Finalize after the
 * last one. The getters read the same maps, so they have figures only once runBenchmarks has
 * returned.
 */
#include "bench/support/ratio_reporter.hpp"

#include <cstdio>

namespace orvek::bench {

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        // Aggregate rows such as a mean are left out, so with repetitions a name keeps the time of
        // its last one.
        if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
        const std::string name = run.benchmark_name();
        // This is in the benchmark's own time unit, so a ratio needs both sides to use the same
        // unit.
        times_[name] = run.GetAdjustedRealTime();
        labels_[name] = run.report_label;
        if (auto bytes = run.counters.find("bytes_per_second"); bytes != run.counters.end() && bytes->second.value > 0) {
            // 2e9 bytes per second gives 0.5 ns per byte.
            nanosecondsPerByte_[name] = 1e9 / bytes->second.value;
        }
        if (auto items = run.counters.find("items_per_second"); items != run.counters.end()) {
            itemsPerSecond_[name] = items->second.value;
        }
    }
    ConsoleReporter::ReportRuns(runs);
}

void RatioReporter::Finalize() {
    ConsoleReporter::Finalize();
    for (const Ratio& ratio : ratios_) {
        auto measured = times_.find(ratio.name);
        auto base = times_.find(ratio.baselineName);
        // A command-line filter can leave either side unmeasured; that ratio is then not printed.
        if (measured == times_.end() || base == times_.end() || base->second <= 0) continue;
        std::printf("%s = %.2f x %s%s\n", ratio.what.c_str(), measured->second / base->second,
                    ratio.baseline.c_str(), ratio.goal.c_str());
    }
}

namespace {

template <typename Value>
Value lookUp(const std::map<std::string, Value>& figures, const std::string& name) {
    auto it = figures.find(name);
    return it == figures.end() ? Value{} : it->second;
}

}  // namespace

double RatioReporter::nanosecondsPerByte(const std::string& name) const { return lookUp(nanosecondsPerByte_, name); }
double RatioReporter::itemsPerSecond(const std::string& name) const { return lookUp(itemsPerSecond_, name); }
std::string RatioReporter::label(const std::string& name) const { return lookUp(labels_, name); }

int runBenchmarks(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already taken the flags it knows out of argv.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace orvek::bench
