#pragma once
// A process as the runtime remembers it: its pid together with its start time, so that a later process
// that reuses the pid is never taken for it. No signal reaches a remembered process unless it is still
// that same process.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/json.hpp"

namespace orvek::project {

struct ProcessIdentity {
    std::int32_t pid = 0;
    double startTime = 0;  // seconds since 1970 with microseconds, as ProcessInspector::startTime reads it

    bool operator==(const ProcessIdentity&) const = default;

    // The pid is positive, names a process that is not a zombie, and that process started less than
    // 0.001 seconds away from `startTime`.
    bool isSameProcessAlive() const;
    // Sends the signal when the pid is at least 2 and the check above passes; the result is not reported.
    void signal(int signal) const;

    // {"pid": <integer>, "startTime": <number>}, exactly these keys.
    platform::Json toJSON() const;
    // std::nullopt unless an object with an integer pid in the 32-bit range and a number startTime.
    static std::optional<ProcessIdentity> fromJSON(const platform::Json& json);
};

}  // namespace orvek::project

template <>
struct std::hash<orvek::project::ProcessIdentity> {
    std::size_t operator()(const orvek::project::ProcessIdentity& identity) const noexcept {
        const std::size_t a = std::hash<std::int32_t>{}(identity.pid);
        const std::size_t b = std::hash<double>{}(identity.startTime);
        return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
    }
};
