#pragma once
// Deadlines on the steady clock, and waits on a descriptor bounded by one.

#include <chrono>
#include <optional>

namespace orvek::platform {

class Deadline {
   public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(Clock::time_point at) : at_(at) {}
    // A deadline `seconds` from now; a negative or NaN value is already expired, an enormous one is capped.
    static Deadline after(double seconds);
    static Deadline never();

    Clock::time_point at() const { return at_; }
    bool expired() const { return Clock::now() >= at_; }
    // Time left as poll(2) wants it: whole milliseconds rounded up, at least 1 while not expired, 0 once
    // expired, -1 for never.
    int pollTimeoutMillis() const;

   private:
    Clock::time_point at_;
};

enum class WaitResult {
    ready,    // readable or writable as asked (or an error or hang-up is pending: the next call will tell)
    timeout,  // the deadline passed first
    error,    // poll itself failed
};

// poll(2) for one descriptor, repeated on EINTR with the time left.
WaitResult waitReadable(int fd, const Deadline& deadline);
WaitResult waitWritable(int fd, const Deadline& deadline);

}  // namespace orvek::platform
