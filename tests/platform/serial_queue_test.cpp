#include "platform/serial_queue.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include <asio/steady_timer.hpp>

namespace orvek::platform {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsWorkInPostingOrderOnItsOwnThread) {
    SerialQueue queue("orvek.test.queue.long-label");
    EXPECT_FALSE(queue.isCurrent());
    std::vector<int> seen;  // touched only on the queue
    std::atomic<int> offQueue = 0;
    for (int i = 0; i < 1000; ++i) {
        queue.async([&, i] {
            if (!queue.isCurrent()) ++offQueue;
            seen.push_back(i);
        });
    }
    std::string threadName;
    queue.sync([&] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        threadName = name;
    });
    EXPECT_EQ(threadName, "orvek.test.queu");  // Linux keeps 15 bytes
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_EQ(offQueue, 0);
}

TEST(SerialQueue, SyncRunsInPlaceOnTheQueueAndCarriesExceptions) {
    SerialQueue queue("sync");
    bool inner = false;
    queue.sync([&] { queue.sync([&] { inner = queue.isCurrent(); }); });  // would deadlock if posted
    EXPECT_TRUE(inner);

    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // A task that throws from async does not take the queue down.
    queue.async([] { throw std::runtime_error("boom"); });
    bool alive = false;
    queue.sync([&] { alive = true; });
    EXPECT_TRUE(alive);
}

TEST(SerialQueue, TimersCompleteOnTheQueue) {
    SerialQueue queue("timer");
    std::promise<bool> fired;
    asio::steady_timer timer(queue.context());
    queue.sync([&] {
        timer.expires_after(10ms);
        timer.async_wait([&](std::error_code error) { fired.set_value(!error && queue.isCurrent()); });
    });
    auto result = fired.get_future();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST(SerialQueue, DestructionRunsTheWorkStillPending) {
    std::atomic<int> ran = 0;
    {
        SerialQueue queue("teardown");
        std::promise<void> release;
        auto gate = release.get_future().share();
        queue.async([gate] { gate.wait(); });  // holds everything below in the queue
        for (int i = 0; i < 100; ++i) {
            queue.async([&] { ++ran; });
        }
        EXPECT_EQ(ran, 0);
        release.set_value();
    }
    EXPECT_EQ(ran, 100);
}

// An owner released by one of its own tasks destroys its queue on the queue's thread: that must neither
// abort (a thread cannot join itself) nor drop the work already posted behind the releasing task.
TEST(SerialQueue, DestructionFromItsOwnTaskLetsThePostedWorkFinish) {
    auto queue = std::make_unique<SerialQueue>("self-release");
    std::promise<std::vector<int>> done;
    auto order = std::make_shared<std::vector<int>>();
    SerialQueue* raw = queue.get();
    std::promise<void> posted;
    auto allPosted = posted.get_future().share();
    raw->async([&queue, order, allPosted] {
        allPosted.wait();
        queue.reset();  // the last owner lets go from inside its own task
        order->push_back(1);
    });
    raw->async([order] { order->push_back(2); });
    raw->async([order, &done] { done.set_value(*order); });
    posted.set_value();
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), (std::vector<int>{1, 2}));
    EXPECT_EQ(queue, nullptr);
}

// The queue's thread may take a task that lets go of the queue, and end, before the thread that posted
// it has returned from posting: what it posted into must stay until then. (A race that ThreadSanitizer
// reports; elsewhere it shows only as a rare crash.)
TEST(SerialQueue, ALetGoRightAfterAPostLeavesThePosterAlone) {
    for (int i = 0; i < 200; ++i) {
        auto queue = std::make_unique<SerialQueue>("post-release");
        std::promise<void> gone;
        queue->async([&queue, &gone] {
            queue.reset();
            gone.set_value();
        });
        ASSERT_EQ(gone.get_future().wait_for(30s), std::future_status::ready);
    }
}

}  // namespace
}  // namespace orvek::platform
