/*
 * Builds two sets of log lines: ordinary output picked from sixteen templates by a small seeded
 * generator, and a fixed list in which each line carries a credential. The generator's state is
 * local to each call, so nothing carries over from one call to the next. Ordinary lines deliver
 * the volume, with colour codes and UTF-8 symbols mixed in; the credential lines take their
 * random-looking parts from the shared fixtures.
 */
#pragma once
// Dev-server output in the style of bundlers, the TypeScript compiler, linters and web frameworks: what
// the masker sees all day. Generated, so that the same few thousand lines come out on every run. Shared by
// the masking tests and benchmarks.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/project/masking/secret_fixtures.hpp"

namespace orvek::testing {

// `count` lines without any secret, a few with terminal colours, some non-ASCII.
inline std::vector<std::string> ordinaryOutputLines(std::size_t count = 3000) {
    // The draws below use the literals 6 and 8 as the sizes of these two arrays. Removing an entry
    // without lowering the literal would read past the end, and an added entry stays unused until
    // it is raised.
    static const char* const components[] = {"App", "Header", "UserList", "Settings", "Checkout", "Sidebar"};
    static const char* const routes[] = {"/", "/api/users", "/api/orders/42", "/login", "/_next/static/chunks/main.js",
                                         "/assets/index.css", "/favicon.ico", "/api/search?q=shoes&page=2"};
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        // A linear congruential step that relies on unsigned wrap-around at 32 bits. The lowest
        // bits of such a sequence repeat quickly, so the result is taken from bits 8 to 23. From
        // seed 12345 the first state is 3554416254 and the first result 56342; 56342 % 6 is 2,
        // which picks "UserList".
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFF;
    };
    auto hash8 = [&] {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (int i = 0; i < 8; ++i) out += digits[next() % 16];
        return out;
    };
    std::vector<std::string> lines;
    lines.reserve(count);
    while (lines.size() < count) {
        // These three values are drawn on every pass, even when the chosen template ignores them.
        // Adding, removing or moving a draw shifts the sequence and changes the lines that follow.
        const std::string component = components[next() % 6];
        const std::string route = routes[next() % 8];
        // Ranges from 3 to 902.
        const std::string ms = std::to_string(next() % 900 + 3);
        // Sixteen outcomes, with 15 handled by default. Each branch adds exactly one line, so the
        // loop ends with exactly count lines, and a count of 0 returns an empty list.
        switch (next() % 16) {
            case 0: lines.push_back("  VITE v5.2.11  ready in " + ms + " ms"); break;
            case 1: lines.push_back("  \xE2\x9E\x9C  Local:   http://localhost:5173/"); break;
            case 2:
                // Hours run from 10 to 21 and minutes and seconds from 10 to 59, so the fields
                // have two digits without padding.
                lines.push_back("\x1b[2m" + std::to_string(10 + next() % 12) + ":" + std::to_string(10 + next() % 50) +
                                ":" + std::to_string(10 + next() % 50) + "\x1b[22m \x1b[36m\x1b[1m[vite]\x1b[22m\x1b[39m " +
                                "\x1b[32mhmr update \x1b[39m\x1b[2m/src/components/" + component + ".tsx\x1b[22m");
                break;
            case 3:
                lines.push_back("src/components/" + component + ".tsx(" + std::to_string(next() % 200 + 1) + "," +
                                std::to_string(next() % 40 + 1) + "): error TS2322: Type 'string | undefined' is not "
                                "assignable to type 'string'.");
                break;
            case 4:
                lines.push_back("asset main." + hash8() + ".js " + std::to_string(next() % 900) + " KiB [emitted] "
                                "[immutable] [minimized] (name: main) 1 related asset");
                break;
            case 5: lines.push_back("webpack 5.91.0 compiled successfully in " + ms + " ms"); break;
            case 6: lines.push_back(" GET " + route + " 200 in " + ms + "ms"); break;
            case 7:
                lines.push_back("Started GET \"" + route + "\" for 127.0.0.1 at 2026-12-31 09:41:" +
                                std::to_string(10 + next() % 50) + " +0000");
                break;
            case 8:
                lines.push_back("Completed 200 OK in " + ms + "ms (Views: 12.4ms | ActiveRecord: 3.1ms | "
                                "Allocations: 4711)");
                break;
            case 9:
                lines.push_back("  " + std::to_string(next() % 90 + 1) + ":" + std::to_string(next() % 60 + 1) +
                                "  warning  'useEffect' has a missing dependency: 'fetchUsers'  "
                                "react-hooks/exhaustive-deps");
                break;
            case 10: lines.push_back(" \xE2\x9C\x93 Compiled /" + component + " in " + ms + "ms (1234 modules)"); break;
            case 11:
                lines.push_back("[" + std::to_string(next() % 24) + ":00:12] Starting compilation in watch mode...");
                break;
            case 12:
                lines.push_back("    at " + component + " (webpack-internal:///./src/" + component +
                                ".jsx:17:23)");
                break;
            case 13:
                lines.push_back("npm WARN deprecated inflight@1.0.6: This module is not supported, and leaks memory.");
                break;
            case 14:
                // A hex escape runs on for as long as hex digits follow; the letter t is not one,
                // so the two-byte character before it ends correctly.
                lines.push_back("[0] [nodemon] restarting due to changes... const x = a ? b : c; // \xC3\xA9t\xC3\xA9");
                break;
            default:
                // Holds NAME=value pairs like the credential lines below, but with harmless
                // values; the port lies between 3000 and 3009.
                lines.push_back("info  - Loaded env from /home/dev/app/.env.local; NODE_ENV=development PORT=" +
                                std::to_string(3000 + next() % 10));
                break;
        }
    }
    return lines;
}

// Lines that each hold a credential, in the ways dev servers print them.
inline std::vector<std::string> secretOutputLines() {
    // Token prefixes reach join in two pieces, so no single literal here contains a whole one. The
    // entries vary what surrounds the value: a URL password before "@", a quoted JSON value, a
    // query parameter followed by another. In the coloured entry the final "m" of the escape code
    // touches the token, leaving no space or punctuation in front of it. The last entry has two
    // credentials on one line, the second in a URL with an empty user name.
    return {
        "DATABASE_URL=postgres://app:" + mixedChars(16) + "@db.internal:5432/app",
        "Authorization: Bearer " + join("ey", "J") + mixedChars(20) + "." + mixedChars(40) + "." + mixedChars(30),
        "Using token " + join("gh", "p_") + mixedChars(36) + " for the registry",
        "aws configure: " + join("AK", "IA") + "Q7W3E9R2T5Y8U1I4",
        R"(config: {"password": ")" + mixedChars(12) + R"(", "user": "app"})",
        "export STRIPE_SECRET_KEY=" + join("s", "k_live_") + mixedChars(24),
        "OPENAI_API_KEY=" + join("s", "k-") + mixedChars(40),
        "  \xE2\x9E\x9C  callback: https://app.test/cb?token=" + mixedChars(20) + "&state=xyz",
        "\x1b[32m" + join("gh", "p_") + mixedChars(36) + "\x1b[39m",
        "SESSION_SECRET=" + mixedChars(32) + " REDIS_URL=redis://:" + mixedChars(10) + "@cache:6379",
    };
}

}  // namespace orvek::testing
