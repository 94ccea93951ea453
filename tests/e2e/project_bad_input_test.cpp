// Hostile lines sent to the running orvek-project: each gets its one reply or none, nothing crashes, and
// the next line is still answered.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>

#include "platform/json.hpp"
#include "tests/support/child_process.hpp"

namespace orvek {
namespace {

using platform::Json;
using testing::ChildProcess;

// Feeds a table of malformed or unusual lines to one child process and follows each with a ping
// under a fresh id, so the ping's reply marks where the output for that line ends. hostileLines
// builds the table from the shared error texts and randomBytes, and the test walks it in order.
// One process serves the whole table, so a row that leaves it in a bad state shows up in its own
// ping or in a later row. Apart from the duplicate-key row, replies are compared byte for byte,
// key order and escaping included.
struct HostileLine {
    std::string name;
    std::string line;                  // sent with a newline after it
    std::optional<std::string> reply;  // the exact reply, or std::nullopt for none
};

// The fixed seed makes the bytes repeat from run to run with the same standard library. A newline
// is drawn again, because it would split the row into two requests. count must be at least 1, as
// the first byte is overwritten afterwards.
std::string randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes;
    while (bytes.size() < count) {
        char c = static_cast<char>(byte(generator));
        if (c != '\n') bytes.push_back(c);
    }
    bytes[0] = '\x01';  // never white space or the start of a JSON value
    return bytes;
}

// For a line that is not valid JSON as a whole. The id is null even where the text shows one, as
// in the row with a NUL after a complete ping with id 7.
const std::string parseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
// The JSON parsed, but its id has the wrong type and is not echoed. The missing-method row
// differs: its id 1 is usable and comes back.
const std::string badId = R"({"error":{"code":-32600,"message":"Invalid Request: id must be a string or number"},"id":null,"jsonrpc":"2.0"})";
const std::string notObject = R"({"error":{"code":-32600,"message":"Invalid Request: expected a single JSON-RPC object"},"id":null,"jsonrpc":"2.0"})";

std::vector<HostileLine> hostileLines() {
    const std::string mebibyte(1 << 20, 'x');
    // Rows containing a NUL give std::string an explicit length, because construction from a bare
    // literal stops at the first NUL. The length must follow the text: 40 bytes of JSON, the NUL
    // and 16 more bytes make 57.
    return {
        {"random bytes", randomBytes(4096, 1), parseError},
        {"more random bytes", randomBytes(65536, 2), parseError},
        {"NUL bytes", std::string("{\"id\":1,\0\"method\":\"ping\"}", 25), parseError},
        {"a NUL and text after the value",
         std::string("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\0this is not JSON", 57), parseError},
        {"invalid UTF-8 outside strings", "\xc0\xaf\xed\xa0\x80", parseError},
        {"invalid UTF-8 in a key", "{\"id\":1,\"me\xfe\":1}",
         R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":1,"jsonrpc":"2.0"})"},
        {"a 1 MiB string", R"({"id":"big","method":"ping","params":{"pad":")" + mebibyte + "\"}}",
         R"({"id":"big","jsonrpc":"2.0","result":{}})"},
        {"a 1 MiB line of garbage", mebibyte, parseError},
        {"a 1 MiB method name", R"({"id":1,"method":")" + mebibyte + "\"}",
         R"({"error":{"code":-32601,"message":"Method not found: )" + mebibyte + R"("},"id":1,"jsonrpc":"2.0"})"},
        {"100,000 nested brackets", std::string(100000, '['), parseError},
        {"100,000 nested objects", [] {
             std::string text;
             for (int i = 0; i < 100000; ++i) text += "{\"a\":";
             return text;
         }(), parseError},
        {"closed deep nesting", std::string(100000, '[') + std::string(100000, ']'), parseError},
        {"a batch", R"([{"id":1,"method":"ping"},{"id":2,"method":"ping"}])", notObject},
        {"an empty batch", "[]", notObject},
        {"id null", R"({"id":null,"method":"ping"})", std::nullopt},
        {"id true", R"({"id":true,"method":"ping"})", badId},
        {"id false", R"({"id":false,"method":"ping"})", badId},
        {"id array", R"({"id":[1,2],"method":"ping"})", badId},
        {"id object", R"({"id":{"a":1},"method":"ping"})", badId},
        {"id text", R"({"id":"x/y","method":"ping"})", R"({"id":"x\/y","jsonrpc":"2.0","result":{}})"},
        {"id zero", R"({"id":0,"method":"ping"})", R"({"id":0,"jsonrpc":"2.0","result":{}})"},
        {"id fraction", R"({"id":-2.5,"method":"ping"})", R"({"id":-2.5,"jsonrpc":"2.0","result":{}})"},
        {"id huge integer", R"({"id":18446744073709551615,"method":"ping"})",
         R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
        {"id beyond 64 bits", R"({"id":123456789012345678901234567890,"method":"ping"})",
         R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}})"},
        {"id beyond 64 bits in an error", R"({"id":-18446744073709551616,"method":"nope"})",
         R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":-18446744073709551616,"jsonrpc":"2.0"})"},
        {"id written with a trailing zero", R"({"id":2.50,"method":"ping"})", R"({"id":2.50,"jsonrpc":"2.0","result":{}})"},
        {"duplicate keys", R"({"id":1,"id":2,"method":"ping"})", std::nullopt /* checked below */},
        {"a lone surrogate escape", R"({"id":1,"method":"\ud800"})", parseError},
        {"only a carriage return", "\r", std::nullopt},
    };
}

TEST(ProjectBadInput, EachHostileLineGetsItsReplyAndTheNextLineIsAnswered) {
    ChildProcess::Options options;
    options.argv = {ORVEK_PROJECT_BIN};
    options.unsetVariables = {"ORVEK_PROJECT_SOCKET", "ORVEK_PROJECT_TOKEN", "ORVEK_SPACE_ID"};
    ChildProcess program(options);

    // Starts well above the small ids in the table, so a pong cannot be mistaken for the reply to
    // a hostile line.
    int pingID = 1000;
    for (const HostileLine& hostile : hostileLines()) {
        SCOPED_TRACE(hostile.name);
        ASSERT_TRUE(program.write(hostile.line + "\n"));
        const int id = pingID++;
        ASSERT_TRUE(program.writeLine(R"({"id":)" + std::to_string(id) + R"(,"method":"ping"})"));
        const std::string pong = R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})";

        std::optional<std::string> first = program.readLine(60);
        ASSERT_TRUE(first) << "no output; stderr: " << program.stderrText();
        // Chosen by the row's name: after a rename, its std::nullopt would lead to the last
        // branch, which expects no reply.
        if (hostile.name == "duplicate keys") {
            // Whichever id the parser keeps, the request is answered once, with one of them.
            ASSERT_NE(*first, pong);
            Json reply = Json::parse(*first);
            EXPECT_TRUE(reply["id"] == 1 || reply["id"] == 2) << *first;
            EXPECT_EQ(reply["result"], Json::object());
            EXPECT_EQ(program.readLine(), pong);
        } else if (hostile.reply) {
            EXPECT_EQ(first->size(), hostile.reply->size());
            // On a mismatch EXPECT_EQ would print both strings, which can exceed 1 MiB each. This
            // prints 200 characters, and the check above gives the lengths.
            EXPECT_TRUE(*first == *hostile.reply) << first->substr(0, 200);
            EXPECT_EQ(program.readLine(), pong);
        } else {
            // Silence is shown without waiting for a timeout: the first line out is already the
            // ping's reply.
            EXPECT_EQ(*first, pong);
        }
    }
    program.closeStdin();
    // Catches an extra line written after the final pong.
    EXPECT_EQ(program.readRemainingStdout(), "");
    EXPECT_EQ(program.wait(), 0);
}

}  // namespace
}  // namespace orvek
