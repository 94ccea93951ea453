#pragma once
// Lines in, replies out: the loop every orvek program runs on its standard input, and the reader under it.
// Input is read in large chunks and split at each "\n" byte, each newline looked for once, so a line of many
// megabytes arriving in small reads costs linear time; complete lines are handed over in place.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::platform {

struct LineReading {
    // Right after a line, the next one often follows within a round trip of the peer, and waking a thread
    // that sleeps in read costs tens of microseconds on virtual machines: when set, the reader looks for
    // input without sleeping for a moment (300 microseconds) before it blocks again.
    bool pollBeforeSleeping = false;
};

// Reads `fd` until its end or a read error (EINTR repeats; EAGAIN, a descriptor someone made non-blocking,
// waits for input), calling `line` with every complete line without its "\n". `line` answers whether to go
// on: false stops the reading at once. Returns the bytes after the last newline (empty when stopped).
std::string readLines(int fd, const std::function<bool(std::string_view line)>& line, LineReading options = {});

using LineHandler = std::function<std::optional<std::string>(std::string_view line)>;
using LineLog = std::function<void(std::string_view message)>;

// The request loop of a line server: each line, with its ill-formed UTF-8 replaced by U+FFFD, goes to
// `handle`; a reply is written with a newline, every byte, before the next line is read (a non-blocking
// output whose reader is slow is waited for). A last line without a newline is still handled. Ends at the
// end of the input, or when a reply cannot be written: then "stdout closed (errno N); exiting" is logged and
// the rest of the input is not read. Returns the exit status, which is always 0.
int runLineLoop(int inputFd, int outputFd, const LineHandler& handle, const LineLog& log);

}  // namespace orvek::platform
