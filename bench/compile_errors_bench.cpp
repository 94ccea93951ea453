// Compile-error parsing of a full output log (2000 lines of ordinary dev-server output with the Vite,
// TypeScript, esbuild and framework fixtures mixed in), against one pass of the escape stripper over the
// same lines; and of single hostile lines from 1 KiB to 64 KiB, in the shapes that make a backtracking
// search try every start and read on to the line's end from each. Printed after the runs: each figure as a
// ratio to its baseline, and per hostile shape the time per byte of its 64 KiB line against its 1 KiB line.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <iterator>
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

// One line in each hostile shape: a head, a unit repeated to the size and an end that spoils the match
// only at the last moment.
struct Hostile {
    const char* label;
    const char* head;
    const char* unit;
    const char* end;
};

const Hostile hostileShapes[] = {
    // A path and ": " over and over, on a line that ends in ")": every path could open "path: text (l:c)".
    {"path: text (l:c) runs", "", "a.ts: ", "(1:x)"},
    {"( and : runs", "", "a.ts(1: b.ts:(", "1:x)"},
    {"long path run", "/", "a.ts", "(1,x)"},
    {"path run split by controls", "", "a.ts\x01", "(1,x)"},
    {"escapes", "", "\x1b[1;31ma.ts: \x1b[0m\x1b]8;;x\x07", "(1:x)"},
    {"TypeScript codes before a line break", "", "a error TS1: ", "\rb"},
    {"hot updates before a line break", "", "[vite] hmr update a", "\rb"},
    {"white space before a repeat count", "[vite] hmr update a", " ", "(x)"},
};
constexpr int hostileCount = static_cast<int>(std::size(hostileShapes));
constexpr std::int64_t shortestLine = 1024;
constexpr std::int64_t longestLine = 64 * 1024;

std::string hostileLine(const Hostile& shape, std::size_t size) {
    std::string line = shape.head;
    const std::size_t room = std::string_view(shape.unit).size() + std::string_view(shape.end).size();
    while (line.size() + room <= size) line += shape.unit;
    return line + shape.end;
}

// The line opens nothing itself; it is read indented inside an error block, then as a line of its own.
void BM_HostileLine(benchmark::State& state) {
    const Hostile& shape = hostileShapes[state.range(0)];
    const std::string line = hostileLine(shape, static_cast<std::size_t>(state.range(1)));
    const std::vector<DevServerLogLine> lines = {
        {1, DevServerLogLine::Stream::out, "\xE2\x9C\x98 [ERROR] boom"},
        {2, DevServerLogLine::Stream::out, " " + line},
        {3, DevServerLogLine::Stream::out, line},
    };
    for (auto _ : state) benchmark::DoNotOptimize(CompileErrorParser::activeErrors(lines, root));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * line.size() + 20));
    state.SetLabel(shape.label);
}
BENCHMARK(BM_HostileLine)
    ->ArgsProduct({benchmark::CreateDenseRange(0, hostileCount - 1, 1),
                   benchmark::CreateRange(shortestLine, longestLine, 4)})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    orvek::bench::RatioReporter reporter({
        {"errors on 2000 lines", "BM_Errors", "one escape-stripping pass", "BM_StripEscapes", " (goal <= 5)"},
        {"activeErrors on 2000 lines", "BM_ActiveErrors", "one escape-stripping pass", "BM_StripEscapes",
         " (goal <= 5)"},
    });
    if (int status = orvek::bench::runBenchmarks(argc, argv, reporter); status != 0) return status;
    for (int shape = 0; shape < hostileCount; ++shape) {
        auto name = [shape](std::int64_t size) {
            return "BM_HostileLine/" + std::to_string(shape) + "/" + std::to_string(size);
        };
        const double shortest = reporter.nanosecondsPerByte(name(shortestLine));
        const double longest = reporter.nanosecondsPerByte(name(longestLine));
        if (shortest > 0 && longest > 0) {
            std::printf("time per byte, 64 KiB against 1 KiB line, %s = %.2f x (goal <= 2)\n",
                        hostileShapes[shape].label, longest / shortest);
        }
    }
    return 0;
}
