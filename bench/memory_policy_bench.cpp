// SecretDetector on ordinary texts, and each rule on inputs built to make a backtracking engine retry long
// runs. Printed after the runs: each rule's time per byte on its adversarial inputs as a multiple of
// detect's time per byte on ordinary text, and how that time per byte moves from 10 KB to 100 KB (a
// linear rule stays near 1).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/ratio_reporter.hpp"
#include "memory/policy/secret_detector.hpp"

namespace {

using orvek::memory::SecretPattern;
namespace SecretDetector = orvek::memory::SecretDetector;

// Appends whole copies until size is reached, then cuts to exactly size bytes, so the last copy
// may be partial: "1 " at size 5 gives "1 1 1". The piece must not be empty, or the loop never
// ends for a size above 0.
std::string repeatTo(std::string_view piece, std::size_t size) {
    std::string out;
    out.reserve(size + piece.size());
    while (out.size() < size) out += piece;
    out.resize(size);
    return out;
}

// Holds times, dates and numbers, yet no rule may match it: BM_Pattern runs each rule over it and
// reports an error on a hit.
const std::string& prose() {
    static const std::string text =
        "Prefers window seats on morning flights, takes oat milk in coffee and keeps a standing desk at 110 cm. "
        "The team meets on Tuesdays at 09:30; the quarterly review is due on 2026-03-31 (see the shared notes). "
        "Allergic to peanuts. Favourite editor: a terminal one, with 4-space indents and a 100-column limit! ";
    return text;
}

// Ordinary texts of 500 characters, a few different ones so that nothing is cached by accident.
std::vector<std::string> ordinaryTexts() {
    std::vector<std::string> texts;
    // Starts at 0, 11, up to 77, all inside the prose. Each start also shortens the repeated
    // piece, so the texts wrap at different places.
    for (std::size_t shift = 0; shift < 8; ++shift) texts.push_back(repeatTo(prose().substr(shift * 11), 500));
    return texts;
}

// Each case returns exactly size bytes, which keeps times per byte comparable. Size must be at
// least 11: the subtractions are unsigned, and size - 11 would wrap to a huge length below that.
std::string adversarial(SecretPattern pattern, std::size_t size) {
    const std::string q(1, 'q');
    switch (pattern) {
        case SecretPattern::openAIStyleKey:
            return repeatTo(std::string("s") + "k-qxyz ", size);
        case SecretPattern::stripeKey:
            return repeatTo(std::string("sk_") + "live_qxy ", size);
        case SecretPattern::gitHubToken:
            return repeatTo(std::string("gh") + "p_" + std::string(19, 'q') + " github_pat_" + std::string(19, 'q') + " ", size);
        case SecretPattern::slackToken:
            return repeatTo(std::string("xo") + "xb-qqqqqqqqq ", size);
        case SecretPattern::awsAccessKey:
            return repeatTo(std::string("AK") + "IA" + std::string(17, 'Q') + " ", size);
        case SecretPattern::jwt:
            return std::string("ey") + "J" + repeatTo(q, size - 3);
        case SecretPattern::hexRun:
            // The g is no hex digit, so no run of hex digits exceeds 31. At 10,000 bytes this
            // makes 312 full pieces and a last run of 16.
            return repeatTo(std::string(31, 'a') + "g", size);
        case SecretPattern::pemBlock:
            return std::string("-----") + "BEGIN " + repeatTo("Q", size - 11);
        case SecretPattern::credentialAssignment:
            return "password=" + repeatTo(" ", size - 9);
        case SecretPattern::urlUserInfo:
            // The run comes before the "://", so an engine that tries every start can cross the
            // rest of the run each time before it fails.
            return repeatTo(q, size - 4) + "://x";
        case SecretPattern::bearerToken:
            return "bearer" + repeatTo(" ", size - 6);
        case SecretPattern::googleAPIKey:
            return repeatTo(std::string("AI") + "za" + std::string(34, 'q') + " ", size);
        case SecretPattern::gitLabToken:
            return repeatTo(std::string("glp") + "at-" + std::string(19, 'q') + " ", size);
        case SecretPattern::npmToken:
            return repeatTo(std::string("np") + "m_" + std::string(35, 'q') + " ", size);
        case SecretPattern::sendGridKey:
            return std::string("S") + "G." + repeatTo(q, size - 3);
        case SecretPattern::googleOAuthToken:
            return repeatTo(std::string("ya") + "29." + std::string(19, 'q') + " ", size);
        case SecretPattern::basicAuth:
            return "Basic " + repeatTo(q, size - 6);
        case SecretPattern::paymentCard:
            // Ones keep card-length runs invalid: for 13 to 19 digits the Luhn sum is never a
            // multiple of 10, such as 8 + 8 * 2 = 24 for 16 digits.
            return repeatTo("1 ", size);
        case SecretPattern::envFile:
            return repeatTo("x_key_", size - 2) + " =";
    }
    // Reached only by a pattern without a case above. Leaving out a default lets the compiler warn
    // about such an enumerator.
    return repeatTo(q, size);
}

void BM_DetectOrdinary500(benchmark::State& state) {
    const auto texts = ordinaryTexts();
    std::size_t bytes = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& text = texts[i++ % texts.size()];
        benchmark::DoNotOptimize(SecretDetector::detect(text));
        bytes += text.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DetectOrdinary500);

// Arguments: the pattern's index, the input size, and 0 for ordinary text or 1 for the adversarial input.
void BM_Pattern(benchmark::State& state) {
    const auto pattern = orvek::memory::allSecretPatterns[state.range(0)];
    const auto size = static_cast<std::size_t>(state.range(1));
    // Built before the loop, so its cost stays out of the timing.
    const std::string input = state.range(2) == 0 ? repeatTo(prose(), size) : adversarial(pattern, size);
    for (auto _ : state) {
        auto found = SecretDetector::matches(pattern, input);
        // An empty result ends the run just as a match does, so a figure comes only from inputs
        // that were fully checked and rejected.
        if (!found || *found) state.SkipWithError("the input was answered as a secret");
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.SetLabel(std::string(orvek::memory::rawValue(pattern)));
}

// Four runs per pattern. The order of the arguments becomes part of the run's name, which main
// rebuilds to look up the figures.
void patternArguments(benchmark::internal::Benchmark* b) {
    for (std::int64_t p = 0; p < static_cast<std::int64_t>(std::size(orvek::memory::allSecretPatterns)); ++p) {
        for (std::int64_t size : {10'000, 100'000}) {
            for (std::int64_t kind : {0, 1}) b->Args({p, size, kind});
        }
    }
}
BENCHMARK(BM_Pattern)->Apply(patternArguments)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    orvek::bench::RatioReporter reporter;
    if (int status = orvek::bench::runBenchmarks(argc, argv, reporter); status != 0) return status;
    auto perByte = [&](const std::string& name) { return reporter.nanosecondsPerByte(name); };
    const double baseline = perByte("BM_DetectOrdinary500");
    std::printf("\ndetect on 500-character ordinary texts: %.2f ns/byte (the baseline)\n", baseline);
    std::printf("%-12s %24s %24s %10s %18s\n", "pattern", "adversarial 10 KB", "adversarial 100 KB", "100K/10K",
                "ordinary 100 KB");
    for (std::size_t p = 0; p < std::size(orvek::memory::allSecretPatterns); ++p) {
        // Must match the registered name exactly: p = 3, size 10,000 and kind 1 give
        // "BM_Pattern/3/10000/1". Reordering the arguments, or an option that adds a suffix to the
        // name, would break the lookup.
        auto name = [&](int size, int kind) {
            return "BM_Pattern/" + std::to_string(p) + "/" + std::to_string(size) + "/" + std::to_string(kind);
        };
        const double small = perByte(name(10'000, 1));
        const double large = perByte(name(100'000, 1));
        const double ordinary = perByte(name(100'000, 0));
        // These three are divisors or make a ratio meaningless when not positive, so the row is
        // dropped. The ordinary figure is only printed and needs no check.
        if (baseline <= 0 || small <= 0 || large <= 0) continue;
        // With large / small, a rule at 2 ns/B for both sizes shows 1.00x, while one whose total
        // time grows with the square of the size shows about 10x.
        std::printf("%-12s %9.2f ns/B = %5.2fx %9.2f ns/B = %5.2fx %9.2fx %12.2f ns/B\n",
                    std::string(orvek::memory::rawValue(orvek::memory::allSecretPatterns[p])).c_str(), small,
                    small / baseline, large, large / baseline, large / small, ordinary);
    }
    return 0;
}
