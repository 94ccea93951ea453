#pragma once
// Credential-shaped test data, assembled at run time so that the sources hold no real-looking secret.

#include <string>

namespace orvek::testing {

// n characters cycling through lower-case letters, capitals and digits (each class appears from n = 3).
inline std::string mixedChars(std::size_t n) {
    static const std::string alphabet = "aB3cD4eF5gH6iJ7kL8mN9pQ2rS3tU4vW5xY6zA7";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += alphabet[i % alphabet.size()];
    return out;
}

inline std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Joins pieces, so that a prefix such as "gh" + "p_" never appears whole in the source.
template <class... Pieces>
std::string join(const Pieces&... pieces) {
    std::string out;
    ((out += pieces), ...);
    return out;
}

}  // namespace orvek::testing
