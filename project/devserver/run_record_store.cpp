#include "project/devserver/run_record_store.hpp"

#include <signal.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/directory_listing.hpp"
#include "platform/file_reading.hpp"
#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "platform/private_files.hpp"
#include "platform/text.hpp"
#include "project/devserver/process_family.hpp"
#include "project/devserver/process_group.hpp"
#include "project/devserver/process_inspector.hpp"

namespace orvek::project {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* stoppedLine = "orvek project: stopped a dev server left from the last run";
// Records are small, but the argument vector in one is as long as the server's command line, and the
// kernel lets the arguments and environment of a command hold up to 6 MiB. The JSON form writes one byte as
// at most six ("\u001f"), so 40 MiB holds the record of any server that could be started; write refuses
// anything larger, so that every record written is one the sweep can read and act on.
constexpr std::size_t maxRecordBytes = std::size_t(40) << 20;
constexpr auto pollStep = std::chrono::milliseconds(50);
// After SIGKILL the kernel still needs a moment to end the processes; this long we look for them to go.
constexpr double killSettle = 1.0;

// Letters, marks and digits of any script, as the platform's alphanumeric set counts them.
bool isAlphanumeric(char32_t scalar) {
    switch (u_charType(UChar32(scalar))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isUnder(const std::string& path, const std::string& root) {
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// Waits in 50-millisecond steps until `settled` holds or `seconds` have passed; whether it held.
bool waitFor(double seconds, const std::function<bool()>& settled) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(seconds, 0.0)));
    for (;;) {
        if (settled()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(pollStep, deadline - Clock::now()));
    }
}

bool noneAlive(const std::vector<ProcessIdentity>& processes) {
    return std::none_of(processes.begin(), processes.end(), [](const ProcessIdentity& p) { return p.isSameProcessAlive(); });
}

std::vector<ProcessIdentity> alive(const std::vector<ProcessIdentity>& processes) {
    std::vector<ProcessIdentity> result;
    for (const ProcessIdentity& process : processes) {
        if (process.isSameProcessAlive()) result.push_back(process);
    }
    return result;
}

// The pids of `before` that no longer pass the check, ascending: what the signals really stopped.
std::vector<std::int32_t> gone(const std::vector<ProcessIdentity>& before) {
    std::vector<std::int32_t> pids;
    for (const ProcessIdentity& process : before) {
        if (!process.isSameProcessAlive()) pids.push_back(process.pid);
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

}  // namespace

bool SweepOutcome::operator==(const SweepOutcome& other) const {
    if (kind != other.kind || spaceID != other.spaceID) return false;
    switch (kind) {
        case Kind::stoppedGroup:
            return pgid == other.pgid;
        case Kind::stoppedStragglers:
            return pids == other.pids;
        case Kind::keptOwnerAlive:
        case Kind::discarded:
            return true;
    }
    return true;
}

RunRecordStore::RunRecordStore(fs::path directory, OwnerTest isOwnerAlive, double killWait, Log log)
    : directory_(std::move(directory)),
      isOwnerAlive_(isOwnerAlive ? std::move(isOwnerAlive) : OwnerTest(&RunRecordStore::isLiveOrvek)),
      killWait_(killWait),
      log_(log ? std::move(log) : Log([](std::string_view line) { platform::systemLog(line); })) {}

RunRecordStore::RunRecordStore(const fs::path& appSupportDirectory)
    : RunRecordStore(appSupportDirectory / "devservers", {}, 2.0, {}) {}

fs::path RunRecordStore::defaultAppSupportDirectory() { return platform::userDataDirectory() / "orvek"; }

bool RunRecordStore::isLiveOrvek(std::int32_t pid) {
    if (pid < 2 || pid == platform::currentProcessID() || !ProcessInspector::isAlive(pid)) return false;
    // An instance whose executable was replaced by an update still runs as the host app.
    const std::optional<std::string> path = ProcessInspector::launchedPath(pid);
    if (!path) return false;
    // The macOS bundle's executable, or, on this platform, a host app installed as a program named orvek.
    return endsWith(*path, "/orvek.app/Contents/MacOS/orvek") || endsWith(*path, "/orvek");
}

fs::path RunRecordStore::fileURL(const std::string& spaceID) const {
    std::string name;
    for (char32_t scalar : platform::decodeUTF8(spaceID)) {
        if (scalar == '-' || scalar == '_' || isAlphanumeric(scalar)) {
            platform::appendUTF8(name, scalar);
        } else {
            name += '_';
        }
    }
    if (name.empty()) name.push_back('_');
    name.append(".json");
    return directory_ / name;
}

namespace {

// Every change to a records folder in this process goes through this lock, so that the look at whose record
// a file holds and the change made on it are one step. Records of one Space are only ever written by the
// one host app instance whose runners serve it.
std::mutex& recordFilesLock() {
    static std::mutex lock;
    return lock;
}

bool isRun(const RunRecord& record, const ProcessIdentity& leader) {
    return record.pid == leader.pid && record.leaderStart == leader.startTime;
}

}  // namespace

void RunRecordStore::write(const RunRecord& record) const {
    std::scoped_lock held(recordFilesLock());
    writeHeld(record);
}

bool RunRecordStore::rewrite(const RunRecord& record) const {
    std::scoped_lock held(recordFilesLock());
    std::optional<RunRecord> current = read(record.spaceID);
    if (current && !isRun(*current, ProcessIdentity{record.pid, record.leaderStart})) return false;
    writeHeld(record);
    return true;
}

void RunRecordStore::deleteRun(const std::string& spaceID, const ProcessIdentity& leader) const {
    std::scoped_lock held(recordFilesLock());
    std::optional<RunRecord> current = read(spaceID);
    if (current && isRun(*current, leader)) platform::removeFile(fileURL(spaceID));
}

void RunRecordStore::writeHeld(const RunRecord& record) const {
    platform::makePrivateFolder(directory_);
    const auto json = record.toJSON();
    const auto text = json ? platform::writeJSON(*json) : std::nullopt;
    if (!text) {
        throw fs::filesystem_error("cannot encode the run record", fileURL(record.spaceID),
                                   std::make_error_code(std::errc::invalid_argument));
    }
    if (text->size() > maxRecordBytes) {
        throw fs::filesystem_error("the run record is too large", fileURL(record.spaceID),
                                   std::make_error_code(std::errc::file_too_large));
    }
    platform::replaceFileAtomically(directory_, fileURL(record.spaceID).filename().string(), *text);
}

std::optional<RunRecord> RunRecordStore::read(const std::string& spaceID) const {
    auto data = platform::readRegularFileIn(directory_.string(), fileURL(spaceID).filename().string(), maxRecordBytes);
    if (const auto* text = std::get_if<std::string>(&data)) return decode(*text);
    return std::nullopt;
}

void RunRecordStore::delete_(const std::string& spaceID) const {
    std::scoped_lock held(recordFilesLock());
    platform::removeFile(fileURL(spaceID));
}

std::optional<RunRecord> RunRecordStore::decode(std::string_view data) {
    const auto json = platform::parseJSON(data);
    if (!json) return std::nullopt;
    auto record = RunRecord::fromJSON(*json);
    if (!record || record->version != RunRecord::currentVersion) return std::nullopt;
    return record;
}

std::vector<SweepOutcome> RunRecordStore::sweep() const {
    std::vector<SweepOutcome> outcomes;
    // A records folder that is a link is not ours to act on; nor is a record that is one.
    auto listing = platform::DirectoryListing::open(directory_.string(), false);
    if (!listing) return outcomes;
    auto names = listing->names();
    if (!names) return outcomes;
    std::sort(names->begin(), names->end());
    const Self self{platform::currentProcessID(), platform::currentProcessGroup()};
    for (const std::string& name : *names) {
        if (!endsWith(name, ".json") || name.front() == '.') continue;
        const std::string spaceID = name.substr(0, name.size() - 5);
        const fs::path file = directory_ / name;
        auto data = listing->readFile(name, maxRecordBytes);
        const auto* text = std::get_if<std::string>(&data);
        const auto record = text ? decode(*text) : std::nullopt;
        if (!record) {
            platform::removeFile(file);
            outcomes.push_back(SweepOutcome::discarded(spaceID));
            continue;
        }
        SweepOutcome outcome = sweep(*record, self);
        if (outcome.kind != SweepOutcome::Kind::keptOwnerAlive) platform::removeFile(file);
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

SweepOutcome RunRecordStore::sweep(const RunRecord& record, const Self& me) const {
    const std::int32_t self = me.pid;
    if (record.pid < 2 || record.pgid < 2 || record.pgid == me.group) return SweepOutcome::discarded(record.spaceID);
    // A record that names this very process as its owner was left by an earlier life of the pid.
    if (record.ownerPID != self && isOwnerAlive_(record.ownerPID)) return SweepOutcome::keptOwnerAlive(record.spaceID);

    // Recorded members that left the group; those still in it go with the group signal.
    std::vector<ProcessIdentity> stragglers;
    for (const ProcessIdentity& member : record.members.value_or(std::vector<ProcessIdentity>{})) {
        if (member.pid < 2 || member.pid == self || member.startTime < record.leaderStart - 0.001) continue;
        if (!member.isSameProcessAlive()) continue;
        const auto group = ProcessInspector::processGroup(member.pid);
        if (!group || *group != record.pgid) stragglers.push_back(member);
    }

    if (!ProcessGroup::isGroupAlive(record.pgid)) return stop(stragglers, record);

    const std::string root = ProcessInspector::canonicalPath(record.cwd);
    if (!ProcessInspector::isAlive(record.pid)) {
        // The leader is gone but its group lives on: take the members that started after it and work in
        // its folder.
        std::vector<ProcessIdentity> members;
        for (const std::int32_t pid : ProcessInspector::groupMembers(record.pgid)) {
            if (pid < 2 || pid == self) continue;
            const auto start = ProcessInspector::startTime(pid);
            if (!start || *start < record.leaderStart) continue;
            const auto folder = ProcessInspector::currentDirectory(pid);
            if (!folder || !isUnder(ProcessInspector::canonicalPath(*folder), root)) continue;
            members.push_back(ProcessIdentity{pid, *start});
        }
        members.insert(members.end(), stragglers.begin(), stragglers.end());
        return stop(members, record);
    }

    // The leader's pid is alive: it must still be the recorded leader before its group is touched.
    const auto leaderStart = ProcessInspector::startTime(record.pid);
    const auto arguments = ProcessInspector::arguments(record.pid);
    const auto folder = ProcessInspector::currentDirectory(record.pid);
    const bool isRecordedLeader = record.pid == record.pgid && ProcessInspector::processGroup(record.pid) == record.pgid &&
                                  leaderStart && std::fabs(*leaderStart - record.leaderStart) <= 1.0 && arguments &&
                                  record.argvMatches(*arguments) && folder &&
                                  ProcessInspector::canonicalPath(*folder) == root;
    if (!isRecordedLeader) return stop(stragglers, record);

    // The run goes on without its host app and may have forked since its record was last written: its
    // family is read afresh from the leader, held still and signalled, as a stop does.
    const ProcessIdentity leader{record.pid, *leaderStart};
    std::vector<ProcessIdentity> living = ProcessFamily::signal(SIGTERM, record.pgid, leader, alive(stragglers));
    auto settled = [&] { return !ProcessGroup::isGroupAlive(record.pgid) && noneAlive(living); };
    if (!waitFor(killWait_, settled)) {
        // The leader is no child of ours: once it has ended, its group id is the run's only while one of the
        // run's processes is still in the group.
        const bool leaderLives = leader.isSameProcessAlive();
        const bool groupIsTheRuns = ProcessFamily::groupIsTheRuns(record.pgid, leaderLives, living);
        living = ProcessFamily::signal(SIGKILL, groupIsTheRuns ? std::optional(record.pgid) : std::nullopt,
                                       leaderLives ? std::optional(leader) : std::nullopt, living);
        waitFor(killSettle, settled);
    }

    // Report only what happened: the group counts as stopped once no living member is left.
    if (!ProcessGroup::isGroupAlive(record.pgid)) {
        log_(stoppedLine);
        return SweepOutcome::stoppedGroup(record.spaceID, record.pid);
    }
    std::vector<std::int32_t> stopped = gone(living);
    if (stopped.empty()) return SweepOutcome::discarded(record.spaceID);
    log_(stoppedLine);
    return SweepOutcome::stoppedStragglers(record.spaceID, std::move(stopped));
}

SweepOutcome RunRecordStore::stop(const std::vector<ProcessIdentity>& processes, const RunRecord& record) const {
    const std::vector<ProcessIdentity> living = alive(processes);
    if (living.empty()) return SweepOutcome::discarded(record.spaceID);
    for (const ProcessIdentity& process : living) process.signal(SIGTERM);
    if (!waitFor(killWait_, [&] { return noneAlive(living); })) {
        for (const ProcessIdentity& process : living) process.signal(SIGKILL);
        waitFor(killSettle, [&] { return noneAlive(living); });
    }
    std::vector<std::int32_t> stopped = gone(living);
    if (stopped.empty()) return SweepOutcome::discarded(record.spaceID);
    log_(stoppedLine);
    return SweepOutcome::stoppedStragglers(record.spaceID, std::move(stopped));
}

}  // namespace orvek::project

std::size_t std::hash<orvek::project::SweepOutcome>::operator()(const orvek::project::SweepOutcome& outcome) const noexcept {
    using Kind = orvek::project::SweepOutcome::Kind;
    std::size_t seed = std::hash<int>{}(int(outcome.kind));
    const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); };
    mix(std::hash<std::string>{}(outcome.spaceID));
    if (outcome.kind == Kind::stoppedGroup) mix(std::hash<std::int32_t>{}(outcome.pgid));
    if (outcome.kind == Kind::stoppedStragglers) {
        for (const std::int32_t pid : outcome.pids) mix(std::hash<std::int32_t>{}(pid));
    }
    return seed;
}
