#pragma once
// Run records on disk, one private JSON file per Space, and the start-up sweep that stops dev servers an
// earlier host app left running. A recorded process is only ever signalled after the same-process check
// (pid and start time) says it is still the one that was recorded. No lock: the fields are fixed and the
// functions given are thread-safe; each of write, read and delete touches one file, and the atomic rename
// keeps readers from seeing a partial file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/devserver/run_record.hpp"

namespace orvek::project {

// What the sweep did with one record file. Equal, and hashed alike, by the case and the values that case
// has: a field the case does not use (pgid outside stoppedGroup, pids outside stoppedStragglers) is left out.
struct SweepOutcome {
    enum class Kind {
        keptOwnerAlive,     // the owner still runs; the file stays
        stoppedGroup,       // the recorded group was alive and is gone after the signals
        stoppedStragglers,  // separate processes were alive and are gone after the signals
        discarded,          // nothing was stopped, or the file was unusable
    };
    Kind kind = Kind::discarded;
    std::string spaceID;
    std::int32_t pgid = 0;            // for stoppedGroup
    std::vector<std::int32_t> pids;   // for stoppedStragglers, ascending

    static SweepOutcome keptOwnerAlive(std::string spaceID) { return {Kind::keptOwnerAlive, std::move(spaceID), 0, {}}; }
    static SweepOutcome stoppedGroup(std::string spaceID, std::int32_t pgid) {
        return {Kind::stoppedGroup, std::move(spaceID), pgid, {}};
    }
    static SweepOutcome stoppedStragglers(std::string spaceID, std::vector<std::int32_t> pids) {
        return {Kind::stoppedStragglers, std::move(spaceID), 0, std::move(pids)};
    }
    static SweepOutcome discarded(std::string spaceID) { return {Kind::discarded, std::move(spaceID), 0, {}}; }

    bool operator==(const SweepOutcome& other) const;
};

class RunRecordStore {
   public:
    using OwnerTest = std::function<bool(std::int32_t pid)>;
    using Log = std::function<void(std::string_view line)>;

    // An empty `isOwnerAlive` means isLiveOrvek, an empty `log` the system log. `killWait` is the time in
    // seconds between the polite and the forced stop.
    RunRecordStore(std::filesystem::path directory, OwnerTest isOwnerAlive, double killWait, Log log = {});
    // Records in a "devservers" folder inside the given folder, with the default owner test and log and a
    // 2-second wait.
    explicit RunRecordStore(const std::filesystem::path& appSupportDirectory);
    // The host app's own folder under the per-user data folder, where init(appSupportDirectory) points.
    static std::filesystem::path defaultAppSupportDirectory();

    const std::filesystem::path& directory() const { return directory_; }
    double killWait() const { return killWait_; }

    // The live host-app test: false below 2, for this very process, and for a pid that does not exist or
    // has ended; otherwise whether the executable it was started from is the host app's (an instance whose
    // file an update replaced still counts).
    static bool isLiveOrvek(std::int32_t pid);

    // Where a Space's record lives: letters and digits of any script, "-" and "_" stay, every other
    // character becomes "_" (an empty result is "_"), then ".json".
    std::filesystem::path fileURL(const std::string& spaceID) const;

    // Makes the folder private (0700) and replaces the Space's file whole (0600). Throws
    // std::filesystem::filesystem_error, for a folder that is a symbolic link too, and for a record larger
    // than read and sweep take (they read up to 40 MiB, room for any command line the kernel lets a server
    // start with); no temporary file is left behind when it does.
    void write(const RunRecord& record) const;
    // None when the file is missing, unreadable, a symbolic link, in a folder that is one, or not a record.
    std::optional<RunRecord> read(const std::string& spaceID) const;
    // Removes the Space's file; a missing file is not an error.
    void delete_(const std::string& spaceID) const;

    // The same, scoped to one run of a Space, whose leader is `leader`: a later run of the Space may have
    // written its own record over this run's file since (the host app replaced a runner whose stop was still
    // under way), and that record must stay. rewrite replaces the file, as write does, only while it holds no
    // record of another run, and tells whether it did; deleteRun removes the file only while it holds this
    // run's record. Within this process the look and the change are one step against write, rewrite,
    // deleteRun and delete_ of any store (the sweep runs before the host app starts any runner).
    bool rewrite(const RunRecord& record) const;
    void deleteRun(const std::string& spaceID, const ProcessIdentity& leader) const;
    // std::nullopt when the text is not a record of the current version.
    static std::optional<RunRecord> decode(std::string_view data);

    // Looks at every record file in name order and returns one outcome per file; every file whose owner
    // is not alive is removed (a record that is a symbolic link is discarded, the link removed and what it
    // names left alone). A records folder that is a symbolic link gives no outcomes. Blocks for up to killWait (plus a little) per record that needs stopping.
    std::vector<SweepOutcome> sweep() const;

   private:
    // This process, read once per sweep.
    struct Self {
        std::int32_t pid;
        std::int32_t group;
    };
    SweepOutcome sweep(const RunRecord& record, const Self& self) const;
    SweepOutcome stop(const std::vector<ProcessIdentity>& processes, const RunRecord& record) const;
    // write, with the records lock held.
    void writeHeld(const RunRecord& record) const;

    std::filesystem::path directory_;
    OwnerTest isOwnerAlive_;
    double killWait_;
    Log log_;
};

}  // namespace orvek::project

template <>
struct std::hash<orvek::project::SweepOutcome> {
    std::size_t operator()(const orvek::project::SweepOutcome& outcome) const noexcept;
};
