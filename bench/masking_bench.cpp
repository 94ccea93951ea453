// Secret masking on dev-server output, against one pass of a single pattern over the same lines; masking
// of 1 MB adversarial lines against 1 MB of ordinary output on one line; the output log's append against
// storing the same lines unmasked, and its append of lines of escapes that never end at two sizes; and line
// assembly against splitting the same bytes at line feeds, also for one long line without any.
// Printed after the runs: each figure as a ratio to its baseline.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/ratio_reporter.hpp"
#include "platform/regex.hpp"
#include "project/devserver/dev_server_log.hpp"
#include "project/devserver/line_assembler.hpp"
#include "project/masking/secret_mask.hpp"
#include "tests/project/masking/adversarial_texts.hpp"
#include "tests/project/masking/dev_server_output.hpp"

namespace {

using orvek::project::DevServerLog;
using orvek::project::LineAssembler;
using orvek::project::SecretMask;

const std::vector<std::string>& ordinaryLines() {
    static const std::vector<std::string> lines = orvek::testing::ordinaryOutputLines();
    return lines;
}

const std::vector<std::string>& secretLines() {
    static const std::vector<std::string> lines = orvek::testing::secretOutputLines();
    return lines;
}

std::int64_t totalBytes(const std::vector<std::string>& lines) {
    std::int64_t bytes = 0;
    for (const auto& line : lines) bytes += static_cast<std::int64_t>(line.size());
    return bytes;
}

void maskEach(benchmark::State& state, const std::vector<std::string>& lines) {
    for (auto _ : state) {
        for (const auto& line : lines) benchmark::DoNotOptimize(SecretMask::mask(line));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
    state.SetBytesProcessed(state.iterations() * totalBytes(lines));
}

void BM_MaskOrdinaryLines(benchmark::State& state) { maskEach(state, ordinaryLines()); }
BENCHMARK(BM_MaskOrdinaryLines);

void BM_MaskSecretLines(benchmark::State& state) { maskEach(state, secretLines()); }
BENCHMARK(BM_MaskSecretLines);

// The baseline: one pass of one simple pattern over each line, through the same engine wrapper.
void BM_OnePatternPassOrdinaryLines(benchmark::State& state) {
    static const orvek::platform::Regex pattern("\\bsk-[A-Za-z0-9_\\-]{8,}");
    const auto& lines = ordinaryLines();
    for (auto _ : state) {
        for (const auto& line : lines) benchmark::DoNotOptimize(pattern.replaceAll(line, "sk-<redacted>"));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
    state.SetBytesProcessed(state.iterations() * totalBytes(lines));
}
BENCHMARK(BM_OnePatternPassOrdinaryLines);

constexpr std::size_t megabyte = 1024 * 1024;

// Ordinary output joined into one line of 1 MB, with what every pre-check looks for at its end, so that
// every pattern runs over it as over the adversarial lines.
void BM_MaskOrdinaryMegabyte(benchmark::State& state) {
    std::string text;
    for (std::size_t i = 0; text.size() < megabyte; ++i) text += ordinaryLines()[i % ordinaryLines().size()] + " ";
    text.resize(megabyte);
    text += orvek::testing::preCheckTail();
    for (auto _ : state) benchmark::DoNotOptimize(SecretMask::mask(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_MaskOrdinaryMegabyte)->Unit(benchmark::kMillisecond);

void BM_MaskAdversarialMegabyte(benchmark::State& state) {
    const auto texts = orvek::testing::adversarialTexts();
    const auto& adversary = texts[static_cast<std::size_t>(state.range(0))];
    const std::string text = adversary.make(megabyte) + orvek::testing::preCheckTail();
    for (auto _ : state) {
        std::string masked = SecretMask::mask(text);
        if (masked == SecretMask::placeholder) state.SkipWithError("the engine gave up");
        benchmark::DoNotOptimize(masked);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    state.SetLabel(adversary.label);
}
BENCHMARK(BM_MaskAdversarialMegabyte)
    ->DenseRange(0, static_cast<int>(orvek::testing::adversarialTexts().size()) - 1)
    ->Unit(benchmark::kMillisecond);

// Appends cycle through the ordinary lines, a few with secrets among them, on two streams.
std::vector<std::string> logLines() {
    std::vector<std::string> lines = ordinaryLines();
    for (std::size_t i = 0; i < secretLines().size(); ++i) lines[i * 97 % lines.size()] = secretLines()[i];
    return lines;
}

void BM_LogAppend(benchmark::State& state) {
    const auto lines = logLines();
    DevServerLog log(DevServerLog::capacity);
    for (auto _ : state) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            log.append(lines[i], i % 5 == 0 ? DevServerLog::Stream::err : DevServerLog::Stream::out);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
    state.SetBytesProcessed(state.iterations() * totalBytes(lines));
}
BENCHMARK(BM_LogAppend);

// Lines of escape sequences that never end, as the log reads them: string controls each left open until the
// next begins (10^6 of them in 2 MiB), one title that takes the whole line, one-byte titles and CSIs, and
// one control sequence whose parameters never end.
struct HostileEscapes {
    const char* label;
    std::string piece;
};

const std::vector<HostileEscapes>& hostileEscapes() {
    static const std::vector<HostileEscapes> shapes = {
        {"ESC ] repeated", "\x1b]"},
        {"one open title", ""},
        {"C1 titles and CSIs", "\xC2\x9D" "0;t\xC2\x9B" "1"},
        {"open DCS then CSI", "\x1bPq\x1b[1;"},
        {"CSI parameters", ";"},
    };
    return shapes;
}

std::string hostileLine(const HostileEscapes& shape, std::size_t bytes) {
    if (shape.piece.empty()) return "\x1b]0;" + std::string(bytes, 'q');
    if (shape.piece == ";") return "\x1b[" + orvek::testing::repeated(";", bytes);
    return orvek::testing::repeated(shape.piece, bytes / shape.piece.size());
}

void BM_LogAppendHostileEscapes(benchmark::State& state) {
    const HostileEscapes& shape = hostileEscapes()[static_cast<std::size_t>(state.range(0))];
    const std::string line = hostileLine(shape, static_cast<std::size_t>(state.range(1)) * 1024);
    DevServerLog log(4);
    for (auto _ : state) log.append(line, DevServerLog::Stream::out);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
    state.SetLabel(shape.label);
}
BENCHMARK(BM_LogAppendHostileEscapes)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 4, 1), {512, 2048}})
    ->Unit(benchmark::kMillisecond);

// The baseline: the same lines stored in a ring of the same size under a lock, unmasked.
void BM_RingStoreUnmasked(benchmark::State& state) {
    const auto lines = logLines();
    std::mutex lock;
    std::vector<std::string> ring(DevServerLog::capacity);
    std::size_t head = 0;
    for (auto _ : state) {
        for (const auto& line : lines) {
            std::string copy = line;
            std::scoped_lock guard(lock);
            ring[head] = std::move(copy);
            head = (head + 1) % ring.size();
        }
    }
    benchmark::DoNotOptimize(ring);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
    state.SetBytesProcessed(state.iterations() * totalBytes(lines));
}
BENCHMARK(BM_RingStoreUnmasked);

// The ordinary lines as a child writes them: LF endings, some CR LF, a progress line redrawn with CR.
const std::string& outputBytes() {
    static const std::string bytes = [] {
        std::string out;
        for (std::size_t i = 0; i < ordinaryLines().size(); ++i) {
            if (i % 50 == 7) out += "building 10%\rbuilding 55%\rbuilding 100%\n";
            out += ordinaryLines()[i];
            out += i % 3 == 0 ? "\r\n" : "\n";
        }
        return out;
    }();
    return bytes;
}

constexpr std::size_t readSize = 16384;

// Feeds the bytes to a fresh assembler in reads of readSize, as the runner does.
void feedInReads(benchmark::State& state, const std::string& bytes) {
    std::int64_t lines = 0;
    const auto now = LineAssembler::Clock::now();
    for (auto _ : state) {
        LineAssembler assembler;
        for (std::size_t at = 0; at < bytes.size(); at += readSize) {
            auto out = assembler.feed(std::string_view(bytes).substr(at, readSize), now);
            lines += static_cast<std::int64_t>(out.size());
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetItemsProcessed(lines);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_AssemblerFeed(benchmark::State& state) { feedInReads(state, outputBytes()); }
BENCHMARK(BM_AssemblerFeed);

// One 8 MiB line without a line feed, in reads of 16 KiB: with no separator to cut back to, and with
// separators everywhere, each beside a ":" (so every cut reads the whole window before it is chosen).
void BM_AssemblerFeedLongLine(benchmark::State& state) {
    const std::string bytes = state.range(0) == 0 ? std::string(8 * megabyte, 'x')
                                                  : orvek::testing::repeated("ab: ", 2 * megabyte);
    feedInReads(state, bytes);
    state.SetLabel(state.range(0) == 0 ? "no separator" : "separators beside a colon");
}
BENCHMARK(BM_AssemblerFeedLongLine)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// The baseline: the same chunks cut at line feeds with memchr, each line copied out.
void BM_SplitAtLineFeeds(benchmark::State& state) {
    const std::string& bytes = outputBytes();
    std::int64_t lines = 0;
    for (auto _ : state) {
        std::string pending;
        for (std::size_t at = 0; at < bytes.size(); at += readSize) {
            std::string_view chunk = std::string_view(bytes).substr(at, readSize);
            std::vector<std::string> out;
            while (const void* found = std::memchr(chunk.data(), '\n', chunk.size())) {
                std::size_t length = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
                pending.append(chunk.substr(0, length));
                out.push_back(std::move(pending));
                pending.clear();
                chunk.remove_prefix(length + 1);
            }
            pending.append(chunk);
            lines += static_cast<std::int64_t>(out.size());
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetItemsProcessed(lines);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_SplitAtLineFeeds);

}  // namespace

int main(int argc, char** argv) {
    orvek::bench::RatioReporter reporter;
    if (int status = orvek::bench::runBenchmarks(argc, argv, reporter); status != 0) return status;

    auto lines = [&](const char* name) { return reporter.itemsPerSecond(name); };
    auto perByte = [&](const std::string& name) { return reporter.nanosecondsPerByte(name); };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };

    std::printf("\nmasking, lines per second on one core (time per line as a multiple of one pattern pass):\n");
    const double onePass = lines("BM_OnePatternPassOrdinaryLines");
    std::printf("  ordinary lines  %10.0f  (%.2fx)\n", lines("BM_MaskOrdinaryLines"),
                ratio(onePass, lines("BM_MaskOrdinaryLines")));
    std::printf("  secret lines    %10.0f  (%.2fx)\n", lines("BM_MaskSecretLines"),
                ratio(onePass, lines("BM_MaskSecretLines")));

    const double ordinary = perByte("BM_MaskOrdinaryMegabyte");
    std::printf("\n1 MB lines, time per byte as a multiple of 1 MB of ordinary output (%.2f ns/byte):\n",
                ordinary);
    double worst = 0;
    for (std::size_t i = 0; i < orvek::testing::adversarialTexts().size(); ++i) {
        const std::string name = "BM_MaskAdversarialMegabyte/" + std::to_string(i);
        const double value = perByte(name);
        worst = std::max(worst, ratio(value, ordinary));
        std::printf("  %-30s %8.2f ns/byte  %5.2fx\n", reporter.label(name).c_str(), value, ratio(value, ordinary));
    }
    std::printf("  worst                          %5.2fx\n", worst);

    std::printf("\noutput log append: %.0f lines/s, %.1f MB/s (%.2fx the time of storing unmasked)\n",
                lines("BM_LogAppend"), ratio(1e3, perByte("BM_LogAppend")),
                ratio(perByte("BM_LogAppend"), perByte("BM_RingStoreUnmasked")));
    std::printf("line assembly: %.0f lines/s, %.1f MB/s (%.2fx the time of splitting at line feeds)\n",
                lines("BM_AssemblerFeed"), ratio(1e3, perByte("BM_AssemblerFeed")),
                ratio(perByte("BM_AssemblerFeed"), perByte("BM_SplitAtLineFeeds")));
    for (int shape = 0; shape < 2; ++shape) {
        const std::string name = "BM_AssemblerFeedLongLine/" + std::to_string(shape);
        std::printf("  one 8 MiB line, %-26s %.2fx the time per byte of splitting at line feeds\n",
                    (reporter.label(name) + ":").c_str(), ratio(perByte(name), perByte("BM_SplitAtLineFeeds")));
    }

    std::printf("\noutput log append of escapes that never end, time per byte at 2 MiB as a multiple of that at "
                "512 KiB (linear: about 1x):\n");
    for (std::size_t i = 0; i < hostileEscapes().size(); ++i) {
        const std::string small = "BM_LogAppendHostileEscapes/" + std::to_string(i) + "/512";
        const std::string large = "BM_LogAppendHostileEscapes/" + std::to_string(i) + "/2048";
        std::printf("  %-22s %8.2f ns/byte  %5.2fx\n", reporter.label(large).c_str(), perByte(large),
                    ratio(perByte(large), perByte(small)));
    }
    return 0;
}
