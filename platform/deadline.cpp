/*
 * Bounds a poll(2) wait on one descriptor by a point on the steady clock. The wait loop asks the
 * deadline for a fresh timeout before each poll, so interruptions and early wakes use up the same
 * allowance instead of restarting it. Clock::time_point::max() stands for no deadline.
 */
#include "platform/deadline.hpp"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cmath>

namespace orvek::platform {

namespace {
// Far enough for any wait a program asks for, near enough that the clock arithmetic cannot overflow.
constexpr double longestDeadlineSeconds = 100.0 * 365 * 86400;

WaitResult waitFor(int fd, short events, const Deadline& deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        // An expired deadline gives a timeout of 0, so the descriptor is still polled once and can
        // be reported ready.
        const int n = ::poll(&entry, 1, deadline.pollTimeoutMillis());
        if (n > 0) return WaitResult::ready;
        if (n == 0) {
            if (deadline.expired()) return WaitResult::timeout;
            continue;  // woke a little early
        }
        if (errno != EINTR) return WaitResult::error;
    }
}
}  // namespace

Deadline Deadline::after(double seconds) {
    const auto now = Clock::now();
    if (!(seconds > 0)) return Deadline(now);  // also NaN
    if (seconds > longestDeadlineSeconds) seconds = longestDeadlineSeconds;
    return Deadline(now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

Deadline Deadline::never() { return Deadline(Clock::time_point::max()); }

int Deadline::pollTimeoutMillis() const {
    if (at_ == Clock::time_point::max()) return -1;
    const auto left = at_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (millis < 1) return 1;
    // INT_MAX milliseconds is about 24.8 days; for a longer wait poll returns 0 then, and waitFor
    // goes round again because the deadline has not expired.
    if (millis > INT_MAX) return INT_MAX;
    return int(millis);
}

WaitResult waitReadable(int fd, const Deadline& deadline) { return waitFor(fd, POLLIN, deadline); }
WaitResult waitWritable(int fd, const Deadline& deadline) { return waitFor(fd, POLLOUT, deadline); }

}  // namespace orvek::platform
