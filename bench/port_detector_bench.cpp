// Address detection on dev-server output: PortDetector.candidates on ordinary lines, on lines with terminal
// escapes and on lines that carry a local URL, each against one find of a single ICU pattern over the same
// lines. Printed after the runs: lines per second on one core and each figure's multiple of its baseline.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/ratio_reporter.hpp"
#include "platform/regex.hpp"
#include "project/devserver/port_detector.hpp"
#include "tests/project/masking/dev_server_output.hpp"

namespace {

using orvek::project::PortDetector;

// Output without escapes and without an address: what the detector sees nearly all the time.
const std::vector<std::string>& ordinaryLines() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> out;
        for (auto& line : orvek::testing::ordinaryOutputLines(4000)) {
            if (line.find('\x1b') == std::string::npos && PortDetector::candidates(line).empty()) out.push_back(line);
        }
        return out;
    }();
    return lines;
}

// The same lines in colour, as a dev server prints them to a terminal.
const std::vector<std::string>& escapeLines() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> out;
        int i = 0;
        for (const auto& line : ordinaryLines()) {
            const std::string colour = "\x1b[" + std::to_string(31 + i++ % 6) + "m";
            out.push_back("\x1b[2m" + line.substr(0, line.size() / 2) + "\x1b[22m" + colour + "\x1b[1m" +
                          line.substr(line.size() / 2) + "\x1b[22m\x1b[39m");
        }
        return out;
    }();
    return lines;
}

// Start-up banners of common dev servers.
const std::vector<std::string>& urlLines() {
    static const std::vector<std::string> lines = [] {
        const std::vector<std::string> banners = {
            "  \xE2\x9E\x9C  Local:   http://localhost:5173/",
            "  \x1b[32m\xE2\x9E\x9C\x1b[39m  \x1b[1mLocal\x1b[22m:   \x1b[36mhttp://localhost:\x1b[1m5199\x1b[22m/\x1b[39m",
            "Serving HTTP on 127.0.0.1 port 8000 (http://127.0.0.1:8000/) ...",
            "  - Local:        http://localhost:3000",
            "Starting development server at http://127.0.0.1:8000/",
            "  http://127.0.0.1:8080",
            "Listening on http://0.0.0.0:4000 (press Ctrl-C to stop)",
            "  \xE2\x94\x83 Local    http://localhost:4321/",
        };
        std::vector<std::string> out;
        for (int i = 0; i < 500; ++i) out.push_back(banners[i % banners.size()]);
        return out;
    }();
    return lines;
}

void candidatesOf(benchmark::State& state, const std::vector<std::string>& lines) {
    for (auto _ : state) {
        for (const auto& line : lines) benchmark::DoNotOptimize(PortDetector::candidates(line));
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(lines.size()));
}

// The baseline: one find of one simple pattern over each line, through the same engine wrapper.
void onePatternFind(benchmark::State& state, const std::vector<std::string>& lines) {
    static const orvek::platform::Regex pattern("localhost:\\d+");
    for (auto _ : state) {
        for (const auto& line : lines) {
            orvek::platform::RegexMatcher matcher(pattern, line);
            benchmark::DoNotOptimize(matcher.find());
        }
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(lines.size()));
}

void BM_CandidatesOrdinary(benchmark::State& state) { candidatesOf(state, ordinaryLines()); }
void BM_CandidatesEscapes(benchmark::State& state) { candidatesOf(state, escapeLines()); }
void BM_CandidatesURL(benchmark::State& state) { candidatesOf(state, urlLines()); }
void BM_OneFindOrdinary(benchmark::State& state) { onePatternFind(state, ordinaryLines()); }
void BM_OneFindEscapes(benchmark::State& state) { onePatternFind(state, escapeLines()); }
void BM_OneFindURL(benchmark::State& state) { onePatternFind(state, urlLines()); }
BENCHMARK(BM_CandidatesOrdinary);
BENCHMARK(BM_CandidatesEscapes);
BENCHMARK(BM_CandidatesURL);
BENCHMARK(BM_OneFindOrdinary);
BENCHMARK(BM_OneFindEscapes);
BENCHMARK(BM_OneFindURL);

}  // namespace

int main(int argc, char** argv) {
    orvek::bench::RatioReporter reporter;
    if (int status = orvek::bench::runBenchmarks(argc, argv, reporter); status != 0) return status;

    auto lines = [&](const char* name) { return reporter.itemsPerSecond(name); };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\nPortDetector.candidates, lines per second on one core (time per line as a multiple of one "
                "ICU find over the same lines; goal: ordinary >= 500000 lines/s and <= 3x):\n");
    const struct {
        const char* label;
        const char* detector;
        const char* baseline;
    } rows[] = {{"ordinary lines  ", "BM_CandidatesOrdinary", "BM_OneFindOrdinary"},
                {"lines w/ escapes", "BM_CandidatesEscapes", "BM_OneFindEscapes"},
                {"lines w/ a URL  ", "BM_CandidatesURL", "BM_OneFindURL"}};
    for (const auto& row : rows) {
        std::printf("  %s %12.0f  (%.2fx)\n", row.label, lines(row.detector), ratio(lines(row.baseline), lines(row.detector)));
    }
    return 0;
}
