// The JSON parser against nlohmann's own parse of the same bytes: both accept or both refuse (ours also
// refuses what nests deeper than its limit), and they agree on the value; what ours accepts, the writer
// writes and the parser reads back unchanged, in both number readings and in the tolerant one.

#include <utility>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/json.hpp"

namespace {

using orvek::platform::Json;

// Arrays and objects inside one another: a scalar is 0, "[]" is 1.
int depthOf(const Json& value) {
    int deepest = 0;
    std::vector<std::pair<const Json*, int>> pending{{&value, 0}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const Json& child : *node) pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using orvek::fuzz::require;
    const std::string_view text = orvek::fuzz::textOf(data, size);

    // nlohmann's lexer takes a NUL byte for the end of the input and accepts what came before it; no JSON
    // text holds a raw NUL anywhere, so the reference refuses those.
    const Json theirs = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    const bool theyAccept = !theirs.is_discarded() && text.find('\0') == std::string_view::npos;
    const int depth = theyAccept ? depthOf(theirs) : 0;

    const auto ours = orvek::platform::parseJSON(text);
    if (ours) {
        require(theyAccept, "accepted what nlohmann refuses");
        require(*ours == theirs, "a different value than nlohmann's");
        require(depth <= orvek::platform::maxJSONDepth, "accepted nesting past the limit");
        const auto written = orvek::platform::writeJSON(*ours);
        require(written.has_value(), "a parsed value the writer cannot write");
        const auto back = orvek::platform::parseJSON(*written);
        require(back && *back == *ours, "the written text does not read back as the same value");
    } else {
        require(!theyAccept || depth > orvek::platform::maxJSONDepth, "refused what nlohmann accepts");
    }

    // An exact reading accepts the same texts, and what it reads writes and reads back unchanged.
    using orvek::platform::NumberTexts;
    const auto exact = orvek::platform::parseJSON(text, orvek::platform::maxJSONDepth, NumberTexts::exact);
    require(exact.has_value() == ours.has_value(), "the exact reading accepts other texts");
    if (exact) {
        const auto written = orvek::platform::writeJSON(*exact);
        require(written.has_value(), "an exactly read value the writer cannot write");
        const auto back = orvek::platform::parseJSON(*written, orvek::platform::maxJSONDepth, NumberTexts::exact);
        require(back && *back == *exact, "an exactly read value does not write and read back unchanged");
    }

    // The tolerant reading reads whatever the strict one reads, the same; what it reads past that writes and
    // reads back strictly, within the nesting limit.
    const auto tolerant = orvek::platform::parseJSONTolerant(text);
    if (ours) require(tolerant && *tolerant == *ours, "the tolerant reading differs where the strict one reads");
    if (tolerant && !ours) {
        require(depthOf(*tolerant) <= orvek::platform::maxJSONDepth, "tolerated nesting past the limit");
        const auto written = orvek::platform::writeJSON(*tolerant);
        require(written.has_value(), "a tolerated value the writer cannot write");
        const auto back = orvek::platform::parseJSON(*written);
        require(back && *back == *tolerant, "a tolerated value does not write and read back unchanged");
    }

    // A small limit, chosen by the input's length, holds just as exactly.
    const int limit = static_cast<int>(size % 6);
    const bool withinSmall = orvek::platform::parseJSON(text, limit).has_value();
    require(withinSmall == (theyAccept && depth <= limit), "the nesting limit is not exact");
    return 0;
}
