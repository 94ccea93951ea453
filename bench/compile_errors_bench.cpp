// Compile-error parsing of a full output log (2000 lines of ordinary dev-server output with the Vite,
// TypeScript, esbuild and framework fixtures mixed in), against one pass of the escape stripper over the
// same lines. Printed after the runs: each figure as a ratio to that baseline.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/support/ratio_reporter.hpp"
#include "project/devserver/compile_error_parser.hpp"
#include "project/devserver/terminal_escapes.hpp"
#include "tests/project/devserver/log_fixtures.hpp"
#include "tests/project/masking/dev_server_output.hpp"

namespace {

using orvek::project::CompileErrorParser;
using orvek::project::DevServerLogLine;

constexpr std::size_t logLines = 2000;
const std::string root = "/tmp/compile-vite";

// Ordinary lines with a fixture block every 150 lines, numbered in order, a fifth of them on stderr.
const std::vector<DevServerLogLine>& mixedLog() {
    static const std::vector<DevServerLogLine> lines = [] {
        const auto ordinary = orvek::testing::ordinaryOutputLines(logLines);
        std::vector<std::vector<DevServerLogLine>> fixtures;
        for (const char* name : {"vite_syntax_error.tsv", "tsc_watch.tsv", "esbuild_errors.tsv", "next_swc_frame.tsv"}) {
            fixtures.push_back(orvek::testing::logFixture(name));
        }
        std::vector<DevServerLogLine> out;
        std::size_t next = 0;
        std::size_t block = 0;
        while (out.size() < logLines) {
            if (out.size() % 150 == 75) {
                for (const auto& line : fixtures[block++ % fixtures.size()]) {
                    if (out.size() < logLines) out.push_back({0, line.stream, line.text});
                }
                continue;
            }
            const auto stream = next % 5 == 0 ? DevServerLogLine::Stream::err : DevServerLogLine::Stream::out;
            out.push_back({0, stream, ordinary[next % ordinary.size()]});
            ++next;
        }
        for (std::size_t i = 0; i < out.size(); ++i) out[i].seq = static_cast<std::int64_t>(i) + 1;
        return out;
    }();
    return lines;
}

void count(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(mixedLog().size()));
}

void BM_Errors(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(CompileErrorParser::errors(mixedLog(), root));
    state.SetLabel(std::to_string(CompileErrorParser::errors(mixedLog(), root).size()) + " errors");
    count(state);
}
BENCHMARK(BM_Errors);

void BM_ActiveErrors(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(CompileErrorParser::activeErrors(mixedLog(), root));
    state.SetLabel(std::to_string(CompileErrorParser::activeErrors(mixedLog(), root).size()) + " active");
    count(state);
}
BENCHMARK(BM_ActiveErrors);

// The baseline: the escape stripper once over every line.
void BM_StripEscapes(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& line : mixedLog()) benchmark::DoNotOptimize(orvek::project::stripTerminalEscapes(line.text));
    }
    count(state);
}
BENCHMARK(BM_StripEscapes);

}  // namespace

int main(int argc, char** argv) {
    orvek::bench::RatioReporter reporter({
        {"errors on 2000 lines", "BM_Errors", "one escape-stripping pass", "BM_StripEscapes", " (goal <= 5)"},
        {"activeErrors on 2000 lines", "BM_ActiveErrors", "one escape-stripping pass", "BM_StripEscapes",
         " (goal <= 5)"},
    });
    return orvek::bench::runBenchmarks(argc, argv, reporter);
}
