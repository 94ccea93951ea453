/*
 * Checks the log ring that holds a dev server's output: numbering, paging, overwriting, masking of
 * credentials and use from several threads. Each appended line gets the next number, starting at
 * 1, is cut to a length limit and masked, and then takes the place of the oldest line once the
 * ring is full. Readers page with lines(since, limit) and pass the returned nextSeq back as the
 * next since; dropped tells them how many lines they missed in between. Masking carries state from
 * line to line for each stream, so the order of appends matters in those tests.
 */
#include "project/devserver/dev_server_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/text.hpp"
#include "tests/project/masking/secret_fixtures.hpp"

namespace orvek::project {
namespace {

using Stream = DevServerLog::Stream;
using testing::join;
using testing::mixedChars;

// Both ends are included. In a fresh log starting from 1, the number in the text equals the line's
// sequence number, which lets tests check either.
void appendNumbered(DevServerLog& log, int from, int to) {
    for (int i = from; i <= to; ++i) log.append("line " + std::to_string(i), Stream::out);
}

std::vector<std::int64_t> seqs(const DevServerLog::Page& page) {
    std::vector<std::int64_t> out;
    for (const auto& line : page.lines) out.push_back(line.seq);
    return out;
}

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (std::int64_t s = from; s <= to; ++s) out.push_back(s);
    return out;
}

TEST(DevServerLogTest, AFullRingOverwritesItsOldestLines) {
    DevServerLog log(DevServerLog::capacity);
    // The capacity is 2000, so 2005 lines overwrite the five oldest.
    appendNumbered(log, 1, 2005);
    EXPECT_EQ(log.count(), 2000);
    EXPECT_EQ(log.droppedCount(), 5);

    auto all = log.lines(1, std::nullopt);
    EXPECT_EQ(seqs(all), range(6, 2005));
    EXPECT_EQ(all.lines.front().text, "line 6");
    EXPECT_EQ(all.lines.back().text, "line 2005");
    EXPECT_EQ(all.nextSeq, 2006);
    EXPECT_EQ(all.dropped, 5);

    // A reader that is up to date asks from the number not yet written: it gets nothing, keeps its
    // place and has missed nothing, although five lines were overwritten before.
    auto none = log.lines(2006, std::nullopt);
    EXPECT_TRUE(none.lines.empty());
    EXPECT_EQ(none.nextSeq, 2006);
    EXPECT_EQ(none.dropped, 0);

    // Without since: the newest lines, in order across the wrap, and every line ever overwritten.
    auto newest = log.lines(std::nullopt, 3);
    EXPECT_EQ(seqs(newest), range(2003, 2005));
    EXPECT_EQ(newest.dropped, 5);
    EXPECT_EQ(log.tail(2), (std::vector<std::string>{"line 2004", "line 2005"}));
}

TEST(DevServerLogTest, ASmallRingStaysInOrderAcrossManyWraps) {
    DevServerLog log(3);
    appendNumbered(log, 1, 8);  // head is now 2
    EXPECT_EQ(seqs(log.lines(std::nullopt, std::nullopt)), range(6, 8));
    EXPECT_EQ(seqs(log.lines(7, std::nullopt)), range(7, 8));
    // The oldest line kept is 6, so a reader asking from 2 has missed 2, 3, 4 and 5. The limit
    // then takes the oldest of what is left, and nextSeq 7 lets the reader go on without a gap.
    auto behind = log.lines(2, 1);
    EXPECT_EQ(seqs(behind), range(6, 6));
    EXPECT_EQ(behind.nextSeq, 7);
    EXPECT_EQ(behind.dropped, 4);

    DevServerLog single(0);  // raised to 1
    appendNumbered(single, 1, 3);
    EXPECT_EQ(single.count(), 1);
    EXPECT_EQ(single.tail(5), std::vector<std::string>{"line 3"});
}

TEST(DevServerLogTest, PagingFromASequenceNumber) {
    DevServerLog log(DevServerLog::capacity);
    appendNumbered(log, 1, 500);

    auto page = log.lines(100, 10);
    EXPECT_EQ(seqs(page), range(100, 109));
    EXPECT_EQ(page.nextSeq, 110);
    EXPECT_EQ(page.dropped, 0);

    auto past = log.lines(800, std::nullopt);
    EXPECT_TRUE(past.lines.empty());
    EXPECT_EQ(past.nextSeq, 501);

    // Numbering starts at 1: from 0 (or below) nothing is missing.
    for (std::int64_t since : {0, -5}) {
        auto fromStart = log.lines(since, 2);
        EXPECT_EQ(seqs(fromStart), range(1, 2)) << since;
        EXPECT_EQ(fromStart.nextSeq, 3);
        EXPECT_EQ(fromStart.dropped, 0) << since;
    }

    for (std::int64_t limit : {0, -3}) {
        EXPECT_TRUE(log.lines(std::nullopt, limit).lines.empty()) << limit;
        // A page with no room must leave the reader where it was, at 100, or lines it never
        // received would be skipped.
        auto empty = log.lines(100, limit);
        EXPECT_TRUE(empty.lines.empty()) << limit;
        EXPECT_EQ(empty.nextSeq, 100) << limit;
    }
    EXPECT_TRUE(log.tail(0).empty());
}

TEST(DevServerLogTest, ClearKeepsNumbering) {
    DevServerLog log(DevServerLog::capacity);
    appendNumbered(log, 1, 500);
    log.clear();
    EXPECT_EQ(log.count(), 0);
    // Cleared lines count as missed: from 450 to 500 that is 51 lines, and from the start all 500.
    auto empty = log.lines(450, std::nullopt);
    EXPECT_EQ(empty.nextSeq, 501);
    EXPECT_EQ(empty.dropped, 51);
    EXPECT_EQ(log.lines(0, std::nullopt).dropped, 500);

    log.append("after", Stream::orvek);
    // The new line goes on from 501. The same since still reports 51 missed, now together with the
    // line that follows the gap.
    auto page = log.lines(450, std::nullopt);
    ASSERT_EQ(page.lines.size(), 1u);
    EXPECT_EQ(page.lines[0], (DevServerLogLine{501, Stream::orvek, "after"}));
    EXPECT_EQ(page.nextSeq, 502);
    EXPECT_EQ(page.dropped, 51);
}

TEST(DevServerLogTest, LongLinesAreCutByCharacters) {
    DevServerLog log(10);
    // A thumbs-up with a skin tone: two scalars, eight bytes, one character.
    const std::string emoji = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
    std::string line;
    // 40000 bytes and 10000 scalars, but 5000 characters. Only a cut by characters keeps 4095
    // whole emoji; counting bytes or scalars would stop much earlier.
    for (int i = 0; i < 5000; ++i) line += emoji;
    log.append(line, Stream::out);
    // Exactly at the limit the line stays whole. One more character costs two: 4095 are kept and
    // the ellipsis becomes the 4096th.
    log.append(std::string(4096, 'x'), Stream::out);
    log.append(std::string(4097, 'x'), Stream::out);
    log.append("bad \xC3 byte", Stream::out);  // ill-formed UTF-8 is repaired, short or long

    auto lines = log.tail(4);
    std::string expected;
    for (int i = 0; i < 4095; ++i) expected += emoji;
    expected += "\xE2\x80\xA6";
    EXPECT_EQ(lines[0], expected);
    EXPECT_EQ(platform::characterCount(lines[0]), 4096u);
    EXPECT_EQ(lines[1], std::string(4096, 'x'));
    EXPECT_EQ(lines[2], std::string(4095, 'x') + "\xE2\x80\xA6");
    EXPECT_EQ(lines[3], "bad \xEF\xBF\xBD byte");
}

TEST(DevServerLogTest, EachStreamKeepsItsOwnKeyBlock) {
    DevServerLog log(50);
    const std::string begin = join("-----BEGIN EC PRIV", "ATE KEY-----");
    const std::string end = join("-----END EC PRIV", "ATE KEY-----");
    // The key arrives on err with lines of out in between. Were the state shared, "ready on port
    // 3000" would be masked as part of the key. The begin and end lines stay readable, and the end
    // line closes the block, so "after the key" is kept.
    log.append(begin, Stream::err);
    log.append("ready on port 3000", Stream::out);
    log.append(mixedChars(64), Stream::err);
    log.append("GET / 200", Stream::out);
    log.append(end, Stream::err);
    log.append("after the key", Stream::err);
    EXPECT_EQ(log.tail(6), (std::vector<std::string>{begin, "ready on port 3000", "<redacted>", "GET / 200", end,
                                                     "after the key"}));
}

TEST(DevServerLogTest, CredentialsBehindTerminalEscapesAreFound) {
    DevServerLog log(50);
    const std::string token = join("gh", "p_") + mixedChars(36);
    const std::string begin = join("-----BEGIN RSA PRIV", "ATE KEY-----");
    log.append("\x1b[32m" + token + "\x1b[39m", Stream::out);
    // Masked as it is already: the colours stay.
    log.append("\x1b[1m password: hunter2 \x1b[22m", Stream::out);
    log.append("\x1b[36m[vite]\x1b[39m hmr update /src/App.tsx", Stream::out);
    // A begin line that ends in an escape sequence still opens a key block.
    log.append("\x1b[33m" + begin + "\x1b[0m", Stream::err);
    log.append(mixedChars(64), Stream::err);
    // In the first line the colour codes go together with the token. In the fourth the reset code
    // after the begin marker is replaced as if it were key text, and the block stays open for the
    // line after it.
    EXPECT_EQ(log.tail(5), (std::vector<std::string>{"<redacted>", "\x1b[1m password: <redacted> \x1b[22m",
                                                     "\x1b[36m[vite]\x1b[39m hmr update /src/App.tsx",
                                                     "\x1b[33m" + begin + "<redacted>", "<redacted>"}));
}

// What is stored after a control that a terminal ends elsewhere than the line as it is shows: the shown
// text, masked, when it reveals a credential or when a string control's text holds one that the line as it
// is runs on from the control's letter; else the line as it is, masked, escapes and all.
TEST(DevServerLogTest, CredentialsAfterTerminalControlsAreMaskedAsTheTerminalShowsThem) {
    const std::string token = join("gh", "p_") + mixedChars(36);
    // "\xC2\x9B" is U+009B, the single-character form of ESC [; its literal is split because a hex
    // escape would swallow the "32" after it. ESC P and ESC _ open strings that a terminal does
    // not display, so only "ok " is left. In the last case a bold code splits the token after ten
    // characters, and it is recognised only once the code is taken out.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x1b]0;\x1b[32m" + token + " ok", "<redacted> ok"},
        {"\xC2\x9B" "32m" + token + " ok", "<redacted> ok"},
        {"ok \x1bP" + token, "ok "},
        {"ok \x1b_" + token + "\x1b\\", "ok "},
        {"\x1b]0;" + token + "\x07" + "ok", "\x1b]0;<redacted>\x07ok"},
        {"\x1b]0;title\x07" + token.substr(0, 10) + "\x1b[1m" + token.substr(10), "<redacted>"},
    };
    for (const auto& [line, stored] : cases) {
        // A fresh log for each case, so that no masking state carries over from the line before.
        DevServerLog log(5);
        log.append(line, Stream::out);
        EXPECT_EQ(log.tail(1), std::vector<std::string>{stored}) << line;
    }
}

TEST(DevServerLogTest, StreamsHaveRawValues) {
    for (auto stream : {Stream::out, Stream::err, Stream::orvek}) {
        EXPECT_EQ(DevServerLogLine::streamFromRaw(DevServerLogLine::rawValue(stream)), stream);
    }
    EXPECT_EQ(DevServerLogLine::rawValue(Stream::orvek), "orvek");
    // Raw values are matched exactly: neither another case nor a longer name for the stream is
    // accepted.
    EXPECT_EQ(DevServerLogLine::streamFromRaw("Out"), std::nullopt);
    EXPECT_EQ(DevServerLogLine::streamFromRaw("stdout"), std::nullopt);
}

// Writers on two streams and readers paging at once: every reader sees consecutive numbers in order, and
// loses none while it keeps up. Run under ThreadSanitizer as well.
TEST(DevServerLogTest, ConcurrentAppendsAndReads) {
    // Small against the 4000 lines written, so that lines are overwritten while the readers page.
    DevServerLog log(200);
    constexpr int perWriter = 2000;
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (Stream stream : {Stream::out, Stream::err}) {
        writers.emplace_back([&log, stream] {
            for (int i = 0; i < perWriter; ++i) log.append("token=" + std::to_string(i), stream);
        });
    }
    std::vector<std::thread> readers;
    std::atomic<int> faults{0};
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            std::int64_t next = 0;
            while (!done.load()) {
                auto page = log.lines(next, 50);
                std::int64_t expected = std::max<std::int64_t>(next, 1) + page.dropped;
                for (const auto& line : page.lines) {
                    if (line.seq != expected++ || line.text != "token=<redacted>") ++faults;
                }
                next = page.nextSeq;
                // The results are not used; the calls only add other kinds of reads that run
                // against the appends.
                log.count();
                log.tail(5);
            }
        });
    }
    // The writers are joined before done is set, so the readers keep paging for as long as
    // anything is written.
    for (auto& writer : writers) writer.join();
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(faults.load(), 0);
    // Two writers of 2000 lines use the numbers 1 to 4000, so the next is 4001; with 200 lines
    // kept, 3800 were overwritten.
    EXPECT_EQ(log.lines(std::nullopt, std::nullopt).nextSeq, 2 * perWriter + 1);
    EXPECT_EQ(log.droppedCount(), 2 * perWriter - 200);
}

}  // namespace
}  // namespace orvek::project
