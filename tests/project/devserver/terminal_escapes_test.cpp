#include "project/devserver/terminal_escapes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvek::project {
namespace {

const std::string esc = "\x1b";
const std::string csi1 = "\xC2\x9B", st1 = "\xC2\x9C", osc1 = "\xC2\x9D", dcs1 = "\xC2\x90", apc1 = "\xC2\x9F";

// Each shape: the text, what a terminal shows of it, and what its string controls carry.
TEST(TerminalEscapesTest, SequencesAreReadAsATerminalReadsThem) {
    struct Case {
        std::string raw, shown, hidden;
    };
    const std::vector<Case> cases = {
        {"no escapes, caf\xC3\xA9", "no escapes, caf\xC3\xA9", ""},
        {"a" + esc + "[1;31mred" + esc + "[0m" + esc + "[?25l", "ared", ""},
        {esc + "[1;2 qx", "x", ""},
        // String controls end at BEL, at ST, or where another sequence begins; else they run to the end.
        {"a" + esc + "]0;title\x07" + "b", "ab", "0;title\n"},
        {esc + "]8;;http://x" + esc + "\\link" + esc + "]8;;" + esc + "\\", "link", "8;;http://x\n8;;\n"},
        {"a" + esc + "]0;title", "a", "0;title\n"},
        {esc + "]0;" + esc + "[32mgreen", "green", "0;\n"},
        {esc + "]0;a" + esc + esc + "\\b", "b", "0;a\n"},
        {esc + "Pq#0" + esc + "\\x" + esc + "Pmore", "x", "q#0\nmore\n"},
        {esc + "_a" + esc + "\\b" + esc + "^c\x07" + "d" + esc + "Xe", "bd", "a\nc\ne\n"},
        // The C1 forms count as their ESC forms; the other C1 controls stay, as C0 controls do.
        {csi1 + "32mgreen" + csi1 + "0m", "green", ""},
        {osc1 + "0;t" + st1 + "x" + osc1 + "0;u" + csi1 + "1my", "xy", "0;t\n0;u\n"},
        {dcs1 + "q" + st1 + "x" + apc1 + "rest", "x", "q\nrest\n"},
        {"a\xC2\x85" "b\tc\xC2\xA9\xC4\x9B", "a\xC2\x85" "b\tc\xC2\xA9\xC4\x9B", ""},
        // Character sets and the two-byte escapes.
        {esc + "(Bx" + esc + ")0y" + esc + "%G" + esc + "#8z", "xyz", ""},
        {esc + "7saved" + esc + "8" + esc + "=" + esc + "\\", "saved", ""},
        // Cut short: the part is dropped and the byte that cut it is read as usual.
        {"x" + esc + "[12", "x", ""},
        {esc + "[31\x07y" + esc + "[2\xC3\xA9", "\x07y\xC3\xA9", ""},
        {esc + "(" + esc + "[mz" + esc + "(", "z", ""},
        {esc + "\tx" + esc + esc + "[31my" + esc + "\xC3\xA9" + esc, "\txy\xC3\xA9", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stripTerminalEscapes(c.raw), c.shown) << c.raw;
        EXPECT_EQ(hiddenTerminalText(c.raw), c.hidden) << c.raw;
        EXPECT_EQ(holdsTerminalEscapes(c.raw), c.raw != c.shown) << c.raw;
    }
}

}  // namespace
}  // namespace orvek::project
