#pragma once
// A serial queue: an Asio io_context run by one named thread. Work runs one item at a time in posting
// order; timers (asio::steady_timer) and descriptor waits (asio::posix::stream_descriptor) on context()
// complete on the same thread.

#include <functional>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace orvek::platform {

class SerialQueue {
   public:
    // `label` names the thread (the first 15 bytes, as Linux allows).
    explicit SerialQueue(std::string label);
    // Stops taking work, lets the queue run out of posted handlers, and joins the thread. Must not be
    // called from the queue's own thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    asio::io_context& context() { return context_; }

    void async(std::function<void()> work);
    // Runs the work on the queue and waits for it; runs it in place when called on the queue itself.
    void sync(const std::function<void()>& work);
    // True on the queue's own thread.
    bool isCurrent() const;

   private:
    std::string label_;
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace orvek::platform
