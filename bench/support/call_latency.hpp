#pragma once
// Times each call of a benchmark loop on its own and reports the median and the 95th percentile in
// microseconds, for latencies whose tail matters as much as their mean.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace orvek::bench {

struct CallLatency {
    double medianMicros = 0;
    double p95Micros = 0;
};

// Each call's time is also handed to the benchmark as its iteration time, which those registered with
// UseManualTime() report instead of the loop's own.
template <typename Call>
CallLatency timedCalls(benchmark::State& state, Call&& call) {
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        call();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        micros.push_back(elapsed.count() * 1e6);
    }
    if (micros.empty()) return {};
    std::sort(micros.begin(), micros.end());
    const CallLatency latency{micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 95 / 100)]};
    state.counters["median_us"] = latency.medianMicros;
    state.counters["p95_us"] = latency.p95Micros;
    return latency;
}

}  // namespace orvek::bench
