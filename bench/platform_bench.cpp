// The JSON writer and parser against plain nlohmann on the same 64 KiB object, and UTF-8 repair of valid
// text against copying the same bytes. Compare each pair's times in the same run.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace {

using orvek::platform::Json;

// About 64 KiB of compact JSON shaped like a tool reply: an array of log lines with paths, some non-ASCII
// text, numbers and nested members.
const Json& sampleObject() {
    static const Json object = [] {
        Json lines = Json::array();
        for (int i = 0; lines.dump().size() < 64 * 1024; ++i) {
            lines.push_back({{"index", i},
                             {"stream", i % 3 == 0 ? "stderr" : "stdout"},
                             {"text", "GET /assets/app-" + std::to_string(i) + ".js 200 in 12ms \xE2\x9C\x93 caf\xC3\xA9"},
                             {"time", 1712345678.25 + i},
                             {"tags", Json::array({"web", "dev"})}});
        }
        return Json{{"lines", lines}, {"next", 4711}, {"truncated", false}, {"url", "http://127.0.0.1:4800/"}};
    }();
    return object;
}

const std::string& sampleText() {
    static const std::string text = *orvek::platform::writeJSON(sampleObject());
    return text;
}

void BM_writeJSON(benchmark::State& state) {
    const Json& object = sampleObject();
    for (auto _ : state) benchmark::DoNotOptimize(orvek::platform::writeJSON(object));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sampleText().size()));
}
BENCHMARK(BM_writeJSON);

void BM_nlohmannDump(benchmark::State& state) {
    const Json& object = sampleObject();
    for (auto _ : state) benchmark::DoNotOptimize(object.dump());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sampleText().size()));
}
BENCHMARK(BM_nlohmannDump);

void BM_parseJSON(benchmark::State& state) {
    const std::string& text = sampleText();
    for (auto _ : state) benchmark::DoNotOptimize(orvek::platform::parseJSON(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_parseJSON);

// The reading that keeps number texts (what the gate uses on every agent line), against BM_parseJSON.
void BM_parseJSONExactNumbers(benchmark::State& state) {
    const std::string& text = sampleText();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            orvek::platform::parseJSON(text, orvek::platform::maxJSONDepth, orvek::platform::NumberTexts::exact));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_parseJSONExactNumbers);

void BM_nlohmannParse(benchmark::State& state) {
    const std::string& text = sampleText();
    for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text, nullptr, false));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_nlohmannParse);

// Nesting costs time linear in the input's length: refusing input nested past the limit, and reading a
// long array of values nested right up to it. The complexity fit of each reads O(N), and the time per
// byte stays level from 4 KiB to 2 MiB.
void BM_parseJSONTooDeep(benchmark::State& state) {
    const std::string text(static_cast<std::size_t>(state.range(0)), '[');
    for (auto _ : state) benchmark::DoNotOptimize(orvek::platform::parseJSON(text));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_parseJSONTooDeep)->RangeMultiplier(8)->Range(1 << 12, 1 << 21)->Complexity(benchmark::oN);

void BM_parseJSONDeepestAllowed(benchmark::State& state) {
    const std::size_t inner = orvek::platform::maxJSONDepth - 1;
    const std::string element = std::string(inner, '[') + std::string(inner, ']');
    std::string text = "[" + element;
    while (text.size() + element.size() + 2 < static_cast<std::size_t>(state.range(0))) text += "," + element;
    text += "]";
    if (!orvek::platform::parseJSON(text)) state.SkipWithError("not accepted");
    for (auto _ : state) benchmark::DoNotOptimize(orvek::platform::parseJSON(text));
    state.SetComplexityN(static_cast<std::int64_t>(text.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_parseJSONDeepestAllowed)->RangeMultiplier(8)->Range(1 << 12, 1 << 21)->Complexity(benchmark::oN);

// 64 KiB of valid text: mostly ASCII (arg 0) or mostly multi-byte (arg 1).
const std::string& validText(bool multiByte) {
    static const std::string ascii = [] {
        std::string text;
        while (text.size() < 64 * 1024) text += "ready in 312 ms, listening on http://localhost:5173/ ok\n";
        return text;
    }();
    static const std::string mixed = [] {
        std::string text;
        while (text.size() < 64 * 1024) text += "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80 ok\n";
        return text;
    }();
    return multiByte ? mixed : ascii;
}

void BM_repairUTF8(benchmark::State& state) {
    const std::string& text = validText(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(orvek::platform::repairUTF8(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_repairUTF8)->Arg(0)->Arg(1);

void BM_copyBytes(benchmark::State& state) {
    const std::string& text = validText(state.range(0) != 0);
    for (auto _ : state) {
        std::string copy;
        copy.resize(text.size());
        std::memcpy(copy.data(), text.data(), text.size());
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_copyBytes)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
