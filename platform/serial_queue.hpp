#pragma once
// A serial queue: an Asio io_context run by one named thread. Work runs one item at a time in posting
// order; timers (asio::steady_timer) and descriptor waits (asio::posix::stream_descriptor) on context()
// complete on the same thread.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace orvek::platform {

class SerialQueue {
   public:
    // `label` names the thread (the first 15 bytes, as Linux allows).
    explicit SerialQueue(std::string label);
    // Stops taking new work and lets the queue run out of what was posted. From another thread it then
    // joins the queue's thread. From the queue's own thread (an owner released by one of its own tasks)
    // it cannot wait for itself: the thread goes on to the end of the current task and of what was
    // posted before it, keeping the context alive on its own, and then ends. (A thread still inside async()
    // or sync() keeps the context too, until its post has returned.)
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return state_->label; }
    asio::io_context& context() { return state_->context; }

    void async(std::function<void()> work);
    // Runs the work on the queue and waits for it; runs it in place when called on the queue itself.
    void sync(const std::function<void()>& work);
    // True on the queue's own thread.
    bool isCurrent() const;

   private:
    // Shared with the thread, which may outlive the queue object (see the destructor).
    struct State {
        explicit State(std::string label);
        std::string label;
        asio::io_context context;
        asio::executor_work_guard<asio::io_context::executor_type> guard;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace orvek::platform
