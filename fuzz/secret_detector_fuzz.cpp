// The memory side's secret detector on any text: it finishes within the time limit, and its answers agree
// with each other (the first kind found is a rule that matches on its own, or the engine failed on it).

#include "fuzz/fuzz_support.hpp"
#include "memory/policy/secret_detector.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvek::memory;
    using orvek::fuzz::require;
    const std::string_view text = orvek::fuzz::textOf(data, size);

    const auto found = SecretDetector::detect(text);
    require(found.has_value() == SecretDetector::looksLikeSecret(text), "detect and looksLikeSecret disagree");
    if (found) {
        const auto alone = SecretDetector::matches(*found, text);
        require(!alone.has_value() || *alone, "the kind found does not match on its own");
        require(secretPatternFromRaw(rawValue(*found)) == found, "the kind's label does not read back");
    }
    return 0;
}
