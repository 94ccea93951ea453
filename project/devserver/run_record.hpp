#pragma once
// What the runner remembers about one running dev server, so that a later start of the host app can stop
// a server left behind by an earlier one (see RunRecordStore::sweep).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "project/devserver/process_identity.hpp"

namespace orvek::project {

struct RunRecord {
    static constexpr int currentVersion = 1;

    int version = currentVersion;
    std::string spaceID;        // the Space whose dev server this is
    std::int32_t pid = 0;       // the group leader
    std::int32_t pgid = 0;      // its process group (the runner writes the leader's pid)
    double leaderStart = 0;     // the leader's start time (ProcessInspector::startTime)
    std::vector<std::string> argv;  // what the leader was started with
    std::string cwd;            // its working directory, as the runner resolved it
    double startedAt = 0;       // when the record was made, seconds since 1970 (stored with whole seconds)
    std::int32_t ownerPID = 0;  // the host app instance that runs the server
    std::optional<std::vector<ProcessIdentity>> members;  // other processes of the family when written

    RunRecord() = default;
    RunRecord(std::string spaceID, std::int32_t pid, std::int32_t pgid, double leaderStart,
              std::vector<std::string> argv, std::string cwd, double startedAt, std::int32_t ownerPID,
              std::optional<std::vector<ProcessIdentity>> members = std::nullopt);

    bool operator==(const RunRecord&) const = default;

    // Whether a live argument vector is the recorded one: equal, the recorded one as its tail, or the
    // same words after the recorded executable's base name (a launcher may show itself differently).
    bool argvMatches(const std::vector<std::string>& live) const;

    // Keys "argv", "cwd", "leaderStart", "members" (left out when none), "ownerPID", "pgid", "pid",
    // "spaceID", "startedAt" (ISO 8601, UTC, whole seconds), "version". std::nullopt when startedAt cannot
    // be written (not finite or outside years 1 to 9999).
    std::optional<platform::Json> toJSON() const;
    // std::nullopt when a required key is missing or of the wrong kind; "members" may be missing or null.
    // The version is not checked here.
    static std::optional<RunRecord> fromJSON(const platform::Json& json);
};

}  // namespace orvek::project
