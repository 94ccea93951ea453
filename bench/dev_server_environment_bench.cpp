// The dev server's environment: DevServerEnvironment.make over a host environment of 500 variables (a few
// pass-through names and locale settings among many others, some of them secret-looking), against copying
// the same map. Printed after the runs: the multiple of the copy.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/support/ratio_reporter.hpp"
#include "project/devserver/dev_server_environment.hpp"

namespace {

using orvek::project::DevServerEnvironment;
using Environment = std::map<std::string, std::string>;

// Built on the first call and shared by both benchmarks. Each takes its reference before its timed
// loop, so the building is never measured.
const Environment& hostEnvironment() {
    static const Environment environment = [] {
        Environment out = {{"HOME", "/Users/me"},          {"USER", "me"},         {"LOGNAME", "me"},
                           {"SHELL", "/bin/zsh"},          {"TMPDIR", "/tmp/x/"},  {"LANG", "en_US.UTF-8"},
                           {"LC_ALL", "en_US.UTF-8"},      {"LC_CTYPE", "UTF-8"},  {"PATH", "/usr/bin:/bin"},
                           {"ORVEK_PROJECT_TOKEN", "t"},   {"OPENAI_API_KEY", "k"}, {"lc_messages", "C"}};
        const char* const stems[] = {"NODE_", "npm_config_", "XPC_", "APP_", "GITHUB_", "HOMEBREW_", "VSCODE_"};
        const char* const ends[] = {"_DIR", "_TOKEN", "_MODE", "_API_KEY", "_PATH", "_FLAG"};
        // The map's size ends the loop, not i: the 12 entries above count towards the 500, so 488
        // are generated.
        for (int i = 0; out.size() < 500; ++i) {
            // The number i keeps every key distinct, so each pass adds exactly one entry. Since 7
            // and 6 share no factor, every stem meets every ending within 42 passes; i = 8 gives
            // npm_config_8_MODE with forty letters "i".
            out[std::string(stems[i % 7]) + std::to_string(i) + ends[i % 6]] = std::string(40, char('a' + i % 26));
        }
        return out;
    }();
    return environment;
}

// Passed to make beside the base map, whose own PATH lists just two of these folders.
const std::vector<std::string> path = {"/Users/me/.nvm/versions/node/v20/bin", "/opt/homebrew/bin", "/usr/local/bin",
                                       "/usr/bin", "/bin", "/usr/sbin", "/sbin"};

void BM_EnvironmentMake(benchmark::State& state) {
    const Environment& base = hostEnvironment();
    for (auto _ : state) benchmark::DoNotOptimize(DevServerEnvironment::make(base, path));
}
BENCHMARK(BM_EnvironmentMake);

void BM_CopyEnvironment(benchmark::State& state) {
    const Environment& base = hostEnvironment();
    for (auto _ : state) {
        // The copy is also destroyed within the iteration, as the temporary result of make is, so
        // both figures include freeing their map.
        Environment copy = base;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyEnvironment);

}  // namespace

int main(int argc, char** argv) {
    // The names must equal the registered ones. They carry no suffix because neither benchmark
    // sets an argument, real time or an iteration count.
    orvek::bench::RatioReporter reporter({{"DevServerEnvironment.make over 500 variables", "BM_EnvironmentMake",
                                           "copying the map", "BM_CopyEnvironment", " (goal <= 5x)"}});
    return orvek::bench::runBenchmarks(argc, argv, reporter);
}
