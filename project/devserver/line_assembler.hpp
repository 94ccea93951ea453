#pragma once
// Turns the raw bytes read from one pipe of a child process into text lines: LF and CR LF end a line, a
// bare carriage return redraws it (progress bars), an over-long line is split, and a prompt left without a
// line feed can be flushed once the pipe has been quiet for a moment. Used from one thread at a time.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::project {

class LineAssembler {
   public:
    using Clock = std::chrono::steady_clock;

    // Time without input after which flushIfQuiet hands out the unfinished line.
    static constexpr std::chrono::milliseconds quietInterval{200};
    // Longest line kept in one piece, in bytes. A longer line is cut into pieces of at most this size, each
    // cut made just after spaces, tabs or commas within the last cutWindow bytes before the limit, so that
    // a credential or an address across the limit is not split: the last run with a comma, else the last
    // run of blanks, else the last run beside a ":" or "=" (which joins a name to its value). Without any,
    // at the limit, before a UTF-8 sequence that would be split. Every byte is kept.
    static constexpr std::size_t maxPending = 16384;
    static constexpr std::size_t cutWindow = 512;

    LineAssembler() = default;

    // Consumes one chunk and returns the lines it completed, in order, as valid UTF-8 (each ill-formed
    // sequence becomes U+FFFD). An empty chunk still counts as input for the quiet time.
    std::vector<std::string> feed(std::string_view data, Clock::time_point now);

    // The unfinished line, if any, and forgets it.
    std::optional<std::string> flush();

    // As flush(), but only once no input came for at least quietInterval.
    std::optional<std::string> flushIfQuiet(Clock::time_point now);

   private:
    std::string pending_;
    std::optional<Clock::time_point> lastInput_;
    bool pendingCarriageReturn_ = false;
};

}  // namespace orvek::project
