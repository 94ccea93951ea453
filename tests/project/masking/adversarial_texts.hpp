#pragma once
// Texts built to make a naively written pattern rescan the rest of the input from every start position or
// backtrack through long runs. Shared by the masking tests and the masking benchmarks.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/project/masking/secret_fixtures.hpp"

namespace orvek::testing {

struct AdversarialText {
    const char* label;
    std::function<std::string(std::size_t bytes)> make;  // about `bytes` long
};

inline std::vector<AdversarialText> adversarialTexts() {
    auto fill = [](std::string_view piece) {
        return [piece = std::string(piece)](std::size_t bytes) {
            return repeated(piece, bytes / piece.size() + 1).substr(0, bytes);
        };
    };
    return {
        {"letters", fill("q")},
        {"hex letters", fill("a")},
        {"digits", fill("7")},
        {"key repeated", fill("key")},
        {"key repeated before =", [](std::size_t n) { return repeated("key", n / 3) + "= "; }},
        {"export repeated", fill("export ")},
        {"secret words", fill("password ")},
        {"secret names without values", fill("db_password:\n")},
        {"long quoted json value", [](std::size_t n) { return R"({"pass)" R"(word": ")" + std::string(n, 'v') + "\"}"; }},
        {"unclosed json value", [](std::size_t n) { return R"({"token": ")" + repeated("a\\\"", n / 3); }},
        {"json names", fill("\"token\":")},
        {"x://u: prefixes", fill("x://u:")},
        {"dotted scheme run", [](std::size_t n) { return repeated("a.", n / 2) + "://x y"; }},
        {"url users", fill("a://b@")},
        {"jwt starts", fill(join("ey", "J-"))},
        {"jwt segments", [](std::size_t n) { return join("ey", "J") + repeated(join("ey", "Jabcdefgh."), n / 12); }},
        {"base64 run", fill("aB3/")},
        {"begin boundaries", fill("-----BEGIN ")},
        {"key labels", [](std::size_t n) { return "-----BEGIN " + repeated("A ", n / 2); }},
        {"bearer words", fill("bearer ")},
        {"authorization words", fill("authorization: ")},
        {"pass names", fill("A_PASS_")},
        {"query names", fill("?token&")},
        {"spaces after a name", [](std::size_t n) { return "password" + std::string(n, ' ') + "x"; }},
        {"spaces", fill(" ")},
    };
}

// Holds what every cheap pre-check looks for, so that each pattern really runs over the text before it.
inline std::string preCheckTail() {
    return join(" = : \" @ ? & :// token key secret pass pwd auth dsn credential authorization bearer s", "k- _live_ ",
                "gh", "p_ github", "_pat_ gl", "pat- xo", "x AI", "za np", "m_ h", "f_ sb", "p_ AK", "IA ey", "J x.y.z ",
                mixedChars(40), " ", std::string(32, 'e'), " -----BEGIN PRIV", "ATE KEY-----\n");
}

}  // namespace orvek::testing
