#pragma once
// Full Unicode case folding, as the regex engine applies it to case-insensitive literals. The masker uses
// it for its cheap literal pre-checks, so that a pre-check never skips a pattern the engine would match
// (a long s matches "s", the Kelvin sign "k", "ß" matches "ss").

#include <optional>
#include <string>
#include <string_view>

namespace orvek::project {

// The text case-folded (full folding), as UTF-8; ASCII text takes a fast path. Ill-formed UTF-8 folds as
// U+FFFD per sequence. std::nullopt when ICU fails, so that callers can run every pattern instead.
std::optional<std::string> foldCase(std::string_view text);

}  // namespace orvek::project
