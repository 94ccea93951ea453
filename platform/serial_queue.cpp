#include "platform/serial_queue.hpp"

#include <pthread.h>

#include <exception>
#include <future>

#include <asio/post.hpp>

#include "platform/log.hpp"

namespace orvek::platform {

SerialQueue::State::State(std::string label)
    : label(std::move(label)), guard(asio::make_work_guard(context)) {}

SerialQueue::SerialQueue(std::string label)
    : state_(std::make_shared<State>(std::move(label))), thread_([state = state_] {
          const std::string name = state->label.substr(0, 15);
          ::pthread_setname_np(::pthread_self(), name.c_str());
          for (;;) {
              try {
                  state->context.run();
                  return;
              } catch (const std::exception& error) {
                  // One failed task must not take down the work queued behind it.
                  logLine("queue " + state->label + ": a task failed: " + error.what());
              } catch (...) {
                  logLine("queue " + state->label + ": a task failed");
              }
          }
      }) {}

SerialQueue::~SerialQueue() {
    state_->guard.reset();
    if (isCurrent()) {
        // The thread holds its own reference to the state; it runs dry and ends by itself.
        thread_.detach();
        return;
    }
    thread_.join();
}

void SerialQueue::async(std::function<void()> work) {
    // Held until the post has returned: the queue's thread may run the work, be let go of by it and end,
    // while this thread is still inside the post.
    const std::shared_ptr<State> state = state_;
    asio::post(state->context, std::move(work));
}

void SerialQueue::sync(const std::function<void()>& work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    const std::shared_ptr<State> state = state_;  // as in async()
    asio::post(state->context, [&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

bool SerialQueue::isCurrent() const { return state_->context.get_executor().running_in_this_thread(); }

}  // namespace orvek::platform
