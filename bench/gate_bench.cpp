// What the gate costs on its relay paths, each against a baseline measured in the same run:
//   Relay: ping round trips through orvek-gate to the scripted child, against the same round trips
//          straight to the child (median per round trip; goal: at most 100 µs added).
//   ToolCall: allowed tool-call round trips through orvek-gate, whose host app (a real helper-socket server
//          in this process) allows each at once, against the same calls straight to the child (medians).
//   BigReply: one 10 MB line (a base64 screenshot in a tool result) through orvek-gate, against cat of the
//          same line (goal: at least 25% of cat's throughput; the gate's peak memory below 5x the line).

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/spawned_process.hpp"
#include "tests/support/gate_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using orvek::platform::Deadline;
using orvek::platform::SpawnedProcess;
using orvek::platform::SpawnOptions;
using orvek::platform::UniqueFd;
using Clock = std::chrono::steady_clock;

struct Peer {
    std::unique_ptr<SpawnedProcess> process;
    UniqueFd in, out;
    std::string buffer;

    explicit Peer(const std::vector<std::string>& argv, std::map<std::string, std::string> environment = {}) {
        SpawnOptions options;
        options.executable = argv.at(0);
        options.arguments.assign(argv.begin() + 1, argv.end());
        options.environment = std::move(environment);
        options.environment["PATH"] = "/usr/bin:/bin";
        auto spawned = SpawnedProcess::spawn(options);
        process = std::move(std::get<std::unique_ptr<SpawnedProcess>>(spawned));
        in = process->takeStdin();
        out = process->takeStdout();
    }

    void send(std::string_view line) {
        std::string bytes = std::string(line) + "\n";
        std::string_view rest = bytes;
        while (!rest.empty()) {
            ssize_t n = ::write(in.get(), rest.data(), rest.size());
            if (n <= 0) std::abort();
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // The next line's length (the line itself is dropped), or -1 at the end of output.
    long readLine() {
        for (;;) {
            auto newline = buffer.find('\n');
            if (newline != std::string::npos) {
                buffer.erase(0, newline + 1);
                return static_cast<long>(newline);
            }
            char chunk[1 << 16];
            ssize_t n = ::read(out.get(), chunk, sizeof chunk);
            if (n <= 0) return -1;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void finish() {
        in.reset();
        while (readLine() >= 0) {
        }
        process->waitForExit(Deadline::after(30));
    }
};

double medianMicros(std::vector<double> samples) {
    std::nth_element(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 2), samples.end());
    return samples[samples.size() / 2];
}

// Round trips of one request line each; `line` gives the line for a request id.
template <typename Line>
std::vector<double> roundTrips(Peer& peer, int count, const Line& line) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::string request = line(i);
        auto start = Clock::now();
        peer.send(request);
        peer.readLine();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return micros;
}

std::vector<double> pingRoundTrips(Peer& peer, int count) {
    return roundTrips(peer, count, [](int i) {
        return R"({"id":)" + std::to_string(i) + R"(,"jsonrpc":"2.0","method":"ping"})";
    });
}

std::vector<double> toolCallRoundTrips(Peer& peer, int count) {
    return roundTrips(peer, count, [](int i) {
        return R"({"id":)" + std::to_string(i) +
               R"(,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"url":"http://127.0.0.1:5173/"},"name":"echo"}})";
    });
}

// Median microseconds of `count` round trips straight to the child and through the gate: both warmed up
// first, then run in alternating halves so that machine noise falls on both alike.
std::pair<double, double> alternatingMedians(Peer& straight, Peer& through,
                                             std::vector<double> (*trips)(Peer&, int), int warmUp, int count) {
    trips(straight, warmUp);
    trips(through, warmUp);
    auto direct = trips(straight, count / 2);
    auto gated = trips(through, count / 2);
    const auto direct2 = trips(straight, count / 2);
    const auto gated2 = trips(through, count / 2);
    direct.insert(direct.end(), direct2.begin(), direct2.end());
    gated.insert(gated.end(), gated2.begin(), gated2.end());
    return {medianMicros(std::move(direct)), medianMicros(std::move(gated))};
}

void Relay(benchmark::State& state) {
    const std::string child = std::string(ORVEK_HELPER_DIR) + "/gate_child";
    constexpr int roundTrips = 10000;
    double direct = 0, gated = 0;
    for (auto _ : state) {
        Peer straight({child});
        Peer through({ORVEK_GATE_BIN, "--", child});
        std::tie(direct, gated) = alternatingMedians(straight, through, pingRoundTrips, 200, roundTrips);
        straight.finish();
        through.finish();
    }
    state.counters["direct_median_us"] = direct;
    state.counters["gate_median_us"] = gated;
    state.counters["added_us"] = gated - direct;
    state.counters["gate_x_direct"] = gated / direct;
}
BENCHMARK(Relay)->Iterations(1)->Unit(benchmark::kMillisecond);

void ToolCall(benchmark::State& state) {
    using orvek::testing::GateHost;
    const std::string child = std::string(ORVEK_HELPER_DIR) + "/gate_child";
    constexpr int calls = 4000;
    orvek::testing::TempDir folder("orvek-gate-bench");
    GateHost host(folder.path(), ORVEK_GATE_BIN);
    host.setAutoReply([](GateHost::Method method, const orvek::platform::Json&) -> std::optional<GateHost::Reply> {
        if (method == GateHost::Method::gateCheck) return GateHost::Reply(orvek::platform::Json{{"allow", true}});
        return std::nullopt;
    });
    double direct = 0, gated = 0;
    for (auto _ : state) {
        Peer straight({child});
        Peer through({ORVEK_GATE_BIN, "--", child}, host.gateEnvironment());
        std::tie(direct, gated) = alternatingMedians(straight, through, toolCallRoundTrips, 100, calls);
        straight.finish();
        through.finish();
    }
    state.counters["direct_median_us"] = direct;
    state.counters["gate_median_us"] = gated;
    state.counters["gate_x_direct"] = gated / direct;
}
BENCHMARK(ToolCall)->Iterations(1)->Unit(benchmark::kMillisecond);

std::string bigLinePath() {
    static const std::string path = [] {
        std::string file = "/tmp/orvek-gate-bench-" + std::to_string(::getpid()) + ".json";
        std::string data(10 * 1000 * 1000, 'A');
        for (std::size_t i = 0; i < data.size(); i += 77) data[i] = "QUJD+/09"[i % 8];
        orvek::platform::Json reply = {
            {"id", 1},
            {"jsonrpc", "2.0"},
            {"result", {{"content", {{{"type", "image"}, {"mimeType", "image/png"}, {"data", data}}}}}}};
        std::ofstream(file) << *orvek::platform::writeJSON(reply) << "\n";
        return file;
    }();
    return path;
}

// Seconds to read the whole line from the peer, from its start to the end of its output.
double timeOneLine(const std::vector<std::string>& argv, long& length) {
    auto start = Clock::now();
    Peer peer(argv);
    length = peer.readLine();
    peer.in.reset();
    while (peer.readLine() >= 0) {
    }
    peer.process->waitForExit(Deadline::after(60));
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// VmHWM of a live process, in bytes.
double peakResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            double kilobytes = 0;
            status >> kilobytes;
            return kilobytes * 1024;
        }
    }
    return 0;
}

void BigReply(benchmark::State& state) {
    const std::string file = bigLinePath();
    double catSeconds = 1e9, gateSeconds = 1e9;
    long length = 0;
    for (auto _ : state) {
        catSeconds = std::min(catSeconds, timeOneLine({"/bin/cat", file}, length));
        gateSeconds = std::min(gateSeconds, timeOneLine({ORVEK_GATE_BIN, "--", "/bin/cat", file}, length));
    }
    // Peak memory: a gate whose child prints the line and then waits for its input to end, so the gate is
    // still there to be looked at once the line has come through.
    Peer held({ORVEK_GATE_BIN, "--", "/bin/sh", "-c", "cat \"$0\"; read rest", file});
    held.readLine();
    double peakBytes = peakResidentBytes(held.process->pid());
    held.finish();
    double lineMB = static_cast<double>(length) / 1e6;
    state.counters["line_MB"] = lineMB;
    state.counters["cat_MBps"] = lineMB / catSeconds;
    state.counters["gate_MBps"] = lineMB / gateSeconds;
    state.counters["gate_share_of_cat"] = catSeconds / gateSeconds;
    state.counters["gate_peak_MB"] = peakBytes / 1e6;
    state.counters["gate_peak_x_line"] = peakBytes / static_cast<double>(length);
    std::remove(file.c_str());
}
BENCHMARK(BigReply)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
