#pragma once
// Google Benchmark's console table, followed by chosen benchmarks' real time per iteration as multiples of
// baselines measured in the same run.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace orvek::bench {

class RatioReporter : public benchmark::ConsoleReporter {
   public:
    // Printed as "<what> = <ratio> x <baseline><goal>"; names are as in the table (".../real_time").
    struct Ratio {
        std::string what;
        std::string name;
        std::string baseline;
        std::string baselineName;
        std::string goal = {};
    };

    explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

   private:
    std::vector<Ratio> ratios_;
    std::map<std::string, double> times_;
};

// A benchmark program's main: runs the benchmarks chosen on the command line into `reporter`.
int runBenchmarks(int argc, char** argv, benchmark::BenchmarkReporter& reporter);

}  // namespace orvek::bench
