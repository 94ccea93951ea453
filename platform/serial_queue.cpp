#include "platform/serial_queue.hpp"

#include <pthread.h>

#include <exception>
#include <future>

#include <asio/post.hpp>

#include "platform/log.hpp"

namespace orvek::platform {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), guard_(asio::make_work_guard(context_)), thread_([this] {
          const std::string name = label_.substr(0, 15);
          ::pthread_setname_np(::pthread_self(), name.c_str());
          for (;;) {
              try {
                  context_.run();
                  return;
              } catch (const std::exception& error) {
                  // One failed task must not take down the work queued behind it.
                  logLine("queue " + label_ + ": a task failed: " + error.what());
              } catch (...) {
                  logLine("queue " + label_ + ": a task failed");
              }
          }
      }) {}

SerialQueue::~SerialQueue() {
    guard_.reset();
    thread_.join();
}

void SerialQueue::async(std::function<void()> work) { asio::post(context_, std::move(work)); }

void SerialQueue::sync(const std::function<void()>& work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    asio::post(context_, [&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

bool SerialQueue::isCurrent() const {
    return const_cast<asio::io_context&>(context_).get_executor().running_in_this_thread();
}

}  // namespace orvek::platform
