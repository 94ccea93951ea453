/*
 * Exercises writing whole buffers, splitting input into lines, and the loop that answers lines,
 * over real pipes and a socket pair. A pipe holds a limited amount, so tests that move more than
 * that put one side on a thread of its own. A reader sees the end once the write end is closed,
 * which makes the order of closing and joining matter. Tests that write to a closed reader first
 * ignore SIGPIPE, which would otherwise end the process.
 */
#include "platform/line_loop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"

namespace orvek::platform {
namespace {

struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

// Everything the descriptor delivers until its end, read on a thread of its own.
class Drain {
   public:
    explicit Drain(UniqueFd fd) : thread_([this, fd = std::move(fd)] {
          char buffer[65536];
          ssize_t n;
          while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) text_.append(buffer, std::size_t(n));
      }) {}
    // Returns once the write end has been closed, and must be called exactly once: a second join
    // would throw, and destroying the object unjoined would terminate the program. Joining first
    // also means text_ is no longer being written when it is read.
    std::string finish() {
        thread_.join();
        return text_;
    }

   private:
    // Declared before thread_ because members are built in this order, and the thread appends to
    // the text as soon as it starts.
    std::string text_;
    std::thread thread_;
};

void setNonBlocking(int fd) { ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0); }

TEST(WriteAll, WaitsForASlowReaderOfANonBlockingPipe) {
    Pipe pipe;
    setNonBlocking(pipe.write.get());
    const std::string head(1 << 20, 'a'), tail = "\nend";  // far more than the pipe holds
    std::thread late([&] {
        // Nobody reads until the writer has filled the pipe and met EAGAIN.
        const int capacity = ::fcntl(pipe.read.get(), F_GETPIPE_SZ);
        // The time limit keeps the test from hanging should the writer never fill the pipe; the
        // check after the loop then reports it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int unread = 0;
        while (::ioctl(pipe.read.get(), FIONREAD, &unread) == 0 && unread < capacity &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        EXPECT_EQ(unread, capacity);
        Drain drain(std::move(pipe.read));
        EXPECT_EQ(drain.finish(), head + tail);
    });
    EXPECT_EQ(writeAll(pipe.write.get(), {head, tail}), 0);
    // Must come before the join: the drain inside the late thread reads until the write end
    // closes, so the other order would wait forever.
    pipe.write.reset();
    late.join();
}

TEST(WriteAll, ReportsTheFailureOfEachKindOfTarget) {
    ::signal(SIGPIPE, SIG_IGN);
    {
        Pipe pipe;  // a full pipe nobody reads, bounded by a deadline
        setNonBlocking(pipe.write.get());
        // 1 MiB is more than the pipe takes and nobody reads, so the write stops partway and the
        // deadline ends it.
        EXPECT_EQ(writeAll(pipe.write.get(), std::string(1 << 20, 'a'), Deadline::after(0.05)), ETIMEDOUT);
        pipe.read.reset();  // and then closed
        EXPECT_EQ(writeAll(pipe.write.get(), "x"), EPIPE);
    }
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd mine(pair[0]), theirs(pair[1]);
    // The two parts arrive as one run of 4 + 5 = 9 bytes; the zeroed buffer below supplies the
    // terminator that the string comparison needs.
    EXPECT_EQ(writeAll(mine.get(), {"two ", "parts"}, Deadline::after(5), WriteTarget::socket), 0);
    char got[16] = {};
    EXPECT_EQ(::read(theirs.get(), got, sizeof got), 9);
    EXPECT_STREQ(got, "two parts");
    theirs.reset();
    EXPECT_EQ(writeAll(mine.get(), "x", Deadline::after(5), WriteTarget::socket), EPIPE);
}

TEST(ReadLines, SplitsAcrossReadsAndHandsBackTheUnfinishedRest) {
    Pipe pipe;
    const std::string big(600 * 1024, 'b');  // longer than one read
    // The thread owns the write end, which closes when the lambda is destroyed at its end; that is
    // how readLines learns that the input is over. Writing 600 KiB from the test's own thread
    // would block, with nobody reading yet.
    std::thread writer([&, fd = std::move(pipe.write)] {
        for (std::string_view piece : {std::string_view("one\ntw"), std::string_view("o\n\n"), std::string_view(big),
                                       std::string_view("\nrest")}) {
            EXPECT_EQ(writeAll(fd.get(), piece), 0);
        }
    });
    std::vector<std::string> lines;
    const std::string rest = readLines(pipe.read.get(), [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    });
    writer.join();
    // "tw" and "o" come from different writes and still form one line, and the empty line is kept.
    // The text after the last newline goes to the return value, not to the callback.
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", big}));
    EXPECT_EQ(rest, "rest");
}

TEST(ReadLines, StopsWhenTheCallerSaysSo) {
    Pipe pipe;
    // Five bytes fit into the pipe, so no second thread is needed here.
    ASSERT_EQ(writeAll(pipe.write.get(), "a\nb\nc"), 0);
    pipe.write.reset();
    std::vector<std::string> lines;
    const std::string rest = readLines(pipe.read.get(), [&](std::string_view line) {
        lines.emplace_back(line);
        return lines.size() < 2;
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
    // After a stop asked for by the callback, the "c" that was left is not handed back, unlike the
    // unfinished rest at the end of input.
    EXPECT_EQ(rest, "");
}

TEST(RunLineLoop, AnswersRepairedLinesAndEndsWhenOutputGoes) {
    ::signal(SIGPIPE, SIG_IGN);
    Pipe input, output;
    ASSERT_EQ(writeAll(input.write.get(), "ping\n\xff\n\nlast"), 0);
    input.write.reset();
    Drain drain(std::move(output.read));
    std::vector<std::string> seen, logged;
    auto handle = [&](std::string_view line) -> std::optional<std::string> {
        seen.emplace_back(line);
        // No value means no reply, so the empty line is seen by the handler but leaves nothing in
        // the output.
        if (line.empty()) return std::nullopt;
        return "re:" + std::string(line);
    };
    EXPECT_EQ(runLineLoop(input.read.get(), output.write.get(), handle,
                          [&](std::string_view message) { logged.emplace_back(message); }),
              0);
    // The loop leaves the output open when it returns, so it has to be closed here before finish()
    // can see the end.
    output.write.reset();
    EXPECT_EQ(seen, (std::vector<std::string>{"ping", "\xEF\xBF\xBD", "", "last"}));
    EXPECT_EQ(drain.finish(), "re:ping\nre:\xEF\xBF\xBD\nre:last\n");
    EXPECT_TRUE(logged.empty());

    Pipe again, closed;
    ASSERT_EQ(writeAll(again.write.get(), "a\nb\n"), 0);
    again.write.reset();
    // With the reading end gone, the first reply fails with EPIPE, which is errno 32 on Linux and
    // appears in the logged message.
    closed.read.reset();
    seen.clear();
    runLineLoop(again.read.get(), closed.write.get(), handle,
                [&](std::string_view message) { logged.emplace_back(message); });
    EXPECT_EQ(seen, (std::vector<std::string>{"a"}));  // the rest of the input is not read
    EXPECT_EQ(logged, (std::vector<std::string>{"stdout closed (errno 32); exiting"}));
}

}  // namespace
}  // namespace orvek::platform
