/*
 * Checks how a deadline turns into a poll timeout and how the waits that take one behave on real
 * pipes. Times are compared with bounds, not exact values, because the clock moves on between
 * building a deadline and asking it. The signal test keeps a second thread interrupting the wait,
 * so a wait that gave up early would show as too short an elapsed time.
 */
#include "platform/deadline.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <thread>

#include "platform/unique_fd.hpp"

namespace orvek::platform {
namespace {

using namespace std::chrono_literals;

struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

TEST(Deadline, PollTimeouts) {
    for (double past : {-1.0, 0.0, std::nan("")}) {
        // NaN compares false with everything, so it needs its own case beside the negative and the
        // zero one.
        const Deadline d = Deadline::after(past);
        EXPECT_TRUE(d.expired()) << past;
        EXPECT_EQ(d.pollTimeoutMillis(), 0) << past;
    }
    EXPECT_EQ(Deadline::never().pollTimeoutMillis(), -1);
    EXPECT_FALSE(Deadline::never().expired());

    // Rounded up, never 0 while time is left.
    const Deadline soon(Deadline::Clock::now() + 20ms + 300us);
    const int left = soon.pollTimeoutMillis();
    // A stalled thread may use up the 20 ms, and then 0 is a correct answer. Asking after the call
    // is what makes this work: a deadline still open now was also open when left was computed.
    if (!soon.expired()) {
        EXPECT_GE(left, 1);
    }
    // 20.3 ms rounds up to 21, and any delay before the call can only make it less.
    EXPECT_LE(left, 21);
    const int later = Deadline(Deadline::Clock::now() + 1500ms + 1us).pollTimeoutMillis();
    EXPECT_GE(later, 1400);
    EXPECT_LE(later, 1501);

    // Enormous values are capped instead of overflowing the clock.
    for (double huge : {1e12, 1e300, HUGE_VAL}) {
        const Deadline d = Deadline::after(huge);
        EXPECT_FALSE(d.expired()) << huge;
        EXPECT_GT(d.pollTimeoutMillis(), 0) << huge;
        EXPECT_LE(d.pollTimeoutMillis(), INT_MAX) << huge;
    }
}

TEST(Deadline, WaitsReportReadinessAndTimeouts) {
    Pipe pipe;
    EXPECT_EQ(waitWritable(pipe.write.get(), Deadline::after(5)), WaitResult::ready);

    // Taken before the deadline is built, so a wait that runs its full time cannot measure under
    // 50 ms.
    const auto start = Deadline::Clock::now();
    EXPECT_EQ(waitReadable(pipe.read.get(), Deadline::after(0.05)), WaitResult::timeout);
    EXPECT_GE(Deadline::Clock::now() - start, 50ms);

    ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
    EXPECT_EQ(waitReadable(pipe.read.get(), Deadline::after(5)), WaitResult::ready);

    // A hang-up without data is "ready" too: the read that follows sees the end.
    Pipe closed;
    closed.write.reset();
    EXPECT_EQ(waitReadable(closed.read.get(), Deadline::after(5)), WaitResult::ready);
}

// It has to be a real handler: an ignored signal would leave a blocked call undisturbed, while one
// that is handled makes poll return early with EINTR.
void ignoreSignal(int) {}

TEST(Deadline, SignalsDoNotCutTheWaitShort) {
    struct sigaction action {}, previous{};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    Pipe pipe;
    std::atomic<bool> done = false;
    const pthread_t waiter = ::pthread_self();
    std::thread interrupter([&] {
        while (!done) {
            ::pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(2ms);
        }
    });
    const auto start = Deadline::Clock::now();
    const WaitResult result = waitReadable(pipe.read.get(), Deadline::after(0.2));
    const auto elapsed = Deadline::Clock::now() - start;
    // The interrupter must be finished before the old action comes back, since the default action
    // of a late SIGUSR1 would end the process.
    done = true;
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(result, WaitResult::timeout);
    EXPECT_GE(elapsed, 200ms);
}

}  // namespace
}  // namespace orvek::platform
