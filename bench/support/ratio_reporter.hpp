#pragma once
// Google Benchmark's console table, followed by chosen benchmarks' real time per iteration as multiples of
// baselines measured in the same run. It also keeps each run's rates and label, for programs that print
// summaries of their own (time per byte across inputs of different sizes, lines per second).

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

    explicit RatioReporter(std::vector<Ratio> ratios = {}) : ratios_(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

    // Figures of a benchmark run by its name as in the table (with its arguments);
    // 0 (or an empty label) when it did not run or did not count bytes or items.
    double nanosecondsPerByte(const std::string& name) const;
    double itemsPerSecond(const std::string& name) const;
    std::string label(const std::string& name) const;

   private:
    std::vector<Ratio> ratios_;
    std::map<std::string, double> times_;
    std::map<std::string, double> nanosecondsPerByte_;
    std::map<std::string, double> itemsPerSecond_;
    std::map<std::string, std::string> labels_;
};

// A benchmark program's main: runs the benchmarks chosen on the command line into `reporter`.
int runBenchmarks(int argc, char** argv, benchmark::BenchmarkReporter& reporter);

}  // namespace orvek::bench
