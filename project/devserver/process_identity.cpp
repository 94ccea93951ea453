/*
 * Ties a remembered pid to its start time and lets a signal through only while both still name the
 * same process. The signal path uses the liveness check, and the JSON pair carries an identity
 * through storage.
 */
#include "project/devserver/process_identity.hpp"

#include <cmath>
#include <limits>

#include "platform/process_group_spawn.hpp"
#include "platform/process_info.hpp"

namespace orvek::project {

bool ProcessIdentity::isSameProcessAlive() const {
    if (pid <= 0) return false;
    const std::optional<platform::ProcessStat> stat = platform::readProcessStat(pid);
    // A zombie keeps its entry and its start time until it is reaped, but it has ended.
    if (!stat || stat->isZombie()) return false;
    // Compared with a tolerance, not for equality: against a stored 100.0, a reading of 100.0004
    // is the same process and 100.002 is another one.
    return std::fabs(stat->startTime - startTime) < 0.001;
}

void ProcessIdentity::signal(int signal) const {
    // Stricter than the liveness check, which lets pid 1 through.
    if (pid < 2) return;
    platform::signalIfSameProcess(pid, signal, [this] { return isSameProcessAlive(); });
}

platform::Json ProcessIdentity::toJSON() const {
    return platform::Json{{"pid", pid}, {"startTime", startTime}};
}

std::optional<ProcessIdentity> ProcessIdentity::fromJSON(const platform::Json& json) {
    if (!json.is_object()) return std::nullopt;
    const platform::Json* pidValue = platform::jsonMember(json, "pid");
    const platform::Json* startValue = platform::jsonMember(json, "startTime");
    if (pidValue == nullptr || startValue == nullptr) return std::nullopt;
    const std::optional<std::int64_t> pid = platform::jsonInt64(*pidValue);
    const std::optional<double> start = platform::jsonNumber(*startValue);
    // Tested before the narrowing below: 4294967297 cast to 32 bits would come out as pid 1.
    if (!pid || !start || *pid < std::numeric_limits<std::int32_t>::min() ||
        *pid > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return ProcessIdentity{std::int32_t(*pid), *start};
}

}  // namespace orvek::project
