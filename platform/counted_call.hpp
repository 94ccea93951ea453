#pragma once
// A call an object makes into its host app (a callback, a completion), counted while it is under way, so
// that the object's release can tell whether one is: the caller counts the call under its lock when it takes
// it, and the count drops again when the call returns, or throws.

#include <mutex>
#include <utility>

namespace orvek::platform {

// Calls `call` with `arguments`, then takes `lock` and takes one off `count`. The caller has added that one
// to `count` under `lock` already, in the step in which it took `call`.
template <typename Call, typename... Arguments>
void callCounted(std::mutex& lock, int& count, const Call& call, Arguments&&... arguments) {
    struct Uncount {
        std::mutex& lock;
        int& count;
        ~Uncount() {
            std::scoped_lock held(lock);
            count -= 1;
        }
    } uncount{lock, count};
    call(std::forward<Arguments>(arguments)...);
}

}  // namespace orvek::platform
