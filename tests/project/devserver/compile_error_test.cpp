/*
 * Checks the JSON form of a compile error, its way back from JSON, and the "file:line:column" text
 * built from its optional parts. Decoding yields a variant holding either the error or a string,
 * so a rejected document shows as the string alternative.
 */
#include "project/devserver/compile_error.hpp"

#include <gtest/gtest.h>

namespace orvek::project {
namespace {

using platform::Json;

TEST(CompileErrorTest, JSONRoundTripAndLocation) {
    const CompileError full("boom", "vite:css", "src/a.css", 3, 7, {"  3 | a {"}, 42);
    // The comparison is on exact text: keys in alphabetical order and "/" written as "\/".
    EXPECT_EQ(platform::writeJSON(full.toJSON()),
              "{\"column\":7,\"file\":\"src\\/a.css\",\"frame\":[\"  3 | a {\"],\"line\":3,\"message\":\"boom\","
              "\"plugin\":\"vite:css\",\"seq\":42}");
    EXPECT_EQ(std::get<CompileError>(CompileError::fromJSON(full.toJSON())), full);
    EXPECT_EQ(full.location(), "src/a.css:3:7");

    CompileError bare;
    bare.message = "x";
    // Unset optionals are left out, while an empty frame and a zero seq are still written.
    EXPECT_EQ(platform::writeJSON(bare.toJSON()), "{\"frame\":[],\"message\":\"x\",\"seq\":0}");
    EXPECT_EQ(bare.location(), std::nullopt);
    bare.file = "a.ts";
    EXPECT_EQ(bare.location(), "a.ts");
    bare.line = 2;
    EXPECT_EQ(bare.location(), "a.ts:2");
    bare.column = 1;
    bare.line.reset();
    EXPECT_EQ(bare.location(), "a.ts");  // a column without a line is not shown
}

TEST(CompileErrorTest, Decoding) {
    // toJSON leaves unset keys out, but an explicit null must decode to the same absent value.
    const auto nulls = CompileError::fromJSON(
        Json::parse(R"({"message":"m","frame":[],"seq":1,"plugin":null,"file":null,"line":null,"column":null})"));
    ASSERT_TRUE(std::holds_alternative<CompileError>(nulls));
    EXPECT_EQ(std::get<CompileError>(nulls), CompileError("m", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, 1));

    // One defect per text: message, seq or frame missing, a frame entry that is no string, a
    // fractional seq, a line given as text, and an array at the top.
    for (const char* text : {R"({"frame":[],"seq":1})", R"({"message":"m","seq":1})", R"({"message":"m","frame":[]})",
                             R"({"message":"m","frame":[1],"seq":1})", R"({"message":"m","frame":[],"seq":1.5})",
                             R"({"message":"m","frame":[],"seq":1,"line":"3"})", R"(["m"])"}) {
        EXPECT_TRUE(std::holds_alternative<std::string>(CompileError::fromJSON(Json::parse(text)))) << text;
    }
}

}  // namespace
}  // namespace orvek::project
