/*
 * Turns the record of a started run into JSON and back, and decides whether a live command line
 * can belong to that run. Reading is all or nothing: a missing or mistyped required member, an
 * unreadable date or one bad list entry gives no record at all. The command line match is looser,
 * since a running program may show other arguments than it was started with.
 */
#include "project/devserver/run_record.hpp"

#include <limits>

#include "platform/date.hpp"

namespace orvek::project {
namespace {

using platform::Json;

std::optional<std::int32_t> int32Member(const Json& json, const char* key) {
    const Json* value = platform::jsonMember(json, key);
    if (value == nullptr) return std::nullopt;
    auto number = platform::jsonInt64(*value);
    // Out of range counts as absent, so no pid is ever wrapped into another one by the cast below.
    if (!number || *number < std::numeric_limits<std::int32_t>::min() || *number > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return std::int32_t(*number);
}

// Null both for a missing member and for one that is not a string, so callers need a single test.
const std::string* stringMember(const Json& json, const char* key) {
    const Json* value = platform::jsonMember(json, key);
    return value == nullptr ? nullptr : platform::jsonString(*value);
}

// The words from `from` on, one space between each two of them; with `skipEmpty` the empty words are left
// out first, otherwise each one still takes its place between two spaces.
std::string joined(const std::vector<std::string>& words, std::size_t from, bool skipEmpty) {
    std::string text;
    // A flag and not a test for empty text, so that a leading empty word keeps its place: {"",
    // "a"} gives " a", or "a" with `skipEmpty`.
    bool first = true;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (skipEmpty && words[i].empty()) continue;
        if (!first) text += ' ';
        text += words[i];
        first = false;
    }
    return text;
}

}  // namespace

// A new record takes the current version; fromJSON starts from a default record instead and keeps
// the version it read.
RunRecord::RunRecord(std::string spaceID, std::int32_t pid, std::int32_t pgid, double leaderStart,
                     std::vector<std::string> argv, std::string cwd, double startedAt, std::int32_t ownerPID,
                     std::optional<std::vector<ProcessIdentity>> members)
    : version(currentVersion),
      spaceID(std::move(spaceID)),
      pid(pid),
      pgid(pgid),
      leaderStart(leaderStart),
      argv(std::move(argv)),
      cwd(std::move(cwd)),
      startedAt(startedAt),
      ownerPID(ownerPID),
      members(std::move(members)) {}

// Tries the strictest form first: equal vectors, then the recorded words at the end of the live
// ones, then a comparison as plain text. An empty vector on either side matches nothing.
bool RunRecord::argvMatches(const std::vector<std::string>& live) const {
    if (argv.empty() || live.empty()) return false;
    if (argv == live) return true;
    // Covers a script run through its interpreter: {"/opt/tool", "serve"} matches a live {"node",
    // "/opt/tool", "serve"}. The size test also keeps the iterator subtraction inside `live`.
    if (argv.size() < live.size() && std::equal(argv.begin(), argv.end(), live.end() - std::ptrdiff_t(argv.size()))) {
        return true;
    }
    const std::string& executable = argv.front();
    const std::size_t slash = executable.rfind('/');
    const std::string name = slash == std::string::npos ? executable : executable.substr(slash + 1);
    // Covers a program that rewrote its title into one string: a live {"tool serve", ""} becomes
    // "tool serve", which starts with the name from "/opt/tool" and ends with " serve". Whatever
    // stands between name and arguments is not compared.
    const std::string l = joined(live, 0, true);
    const std::string r = joined(argv, 1, false);
    // The space after the name stops "tool" from matching "toolbox serve".
    if (l != name && l.rfind(name + " ", 0) != 0) return false;
    if (r.empty()) return true;
    // The leading space makes the arguments begin at a word boundary: "dev" does not match the end
    // of "tool predev".
    const std::string tail = " " + r;
    return l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
}

std::optional<Json> RunRecord::toJSON() const {
    // A start time that cannot be written as a date gives no JSON, since fromJSON would refuse a
    // record without it.
    auto started = platform::formatISO8601(startedAt);
    if (!started) return std::nullopt;
    Json json{{"version", version}, {"spaceID", spaceID}, {"pid", pid},       {"pgid", pgid},
              {"leaderStart", leaderStart}, {"argv", argv}, {"cwd", cwd}, {"startedAt", *started},
              {"ownerPID", ownerPID}};
    // No list and an empty list stay distinct: the first leaves the key out, the second writes [].
    if (members) {
        Json list = Json::array();
        for (const ProcessIdentity& member : *members) list.push_back(member.toJSON());
        json["members"] = std::move(list);
    }
    return json;
}

std::optional<RunRecord> RunRecord::fromJSON(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    RunRecord record;
    const Json* version = platform::jsonMember(json, "version");
    const auto versionNumber = version ? platform::jsonInt64(*version) : std::nullopt;
    // Only the range is checked here; the number is kept as read and not compared with
    // currentVersion.
    if (!versionNumber || *versionNumber < std::numeric_limits<int>::min() || *versionNumber > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    record.version = int(*versionNumber);

    const std::string* spaceID = stringMember(json, "spaceID");
    const std::string* cwd = stringMember(json, "cwd");
    const std::string* startedAt = stringMember(json, "startedAt");
    const auto pid = int32Member(json, "pid");
    const auto pgid = int32Member(json, "pgid");
    const auto ownerPID = int32Member(json, "ownerPID");
    const Json* leaderStart = platform::jsonMember(json, "leaderStart");
    const auto leaderStartNumber = leaderStart ? platform::jsonNumber(*leaderStart) : std::nullopt;
    const Json* argv = platform::jsonMember(json, "argv");
    // An empty argv array passes, but such a record matches no live command line.
    if (!spaceID || !cwd || !startedAt || !pid || !pgid || !ownerPID || !leaderStartNumber || !argv || !argv->is_array()) {
        return std::nullopt;
    }
    const auto started = platform::parseISO8601(*startedAt);
    if (!started) return std::nullopt;
    for (const Json& word : *argv) {
        const std::string* text = platform::jsonString(word);
        if (!text) return std::nullopt;
        record.argv.push_back(*text);
    }
    // A missing or null member list is accepted and leaves `members` unset; any other value must
    // be an array in which every entry reads as an identity.
    if (const Json* members = platform::jsonMember(json, "members"); members && !members->is_null()) {
        if (!members->is_array()) return std::nullopt;
        std::vector<ProcessIdentity> list;
        for (const Json& member : *members) {
            auto identity = ProcessIdentity::fromJSON(member);
            if (!identity) return std::nullopt;
            list.push_back(*identity);
        }
        record.members = std::move(list);
    }
    record.spaceID = *spaceID;
    record.pid = *pid;
    record.pgid = *pgid;
    record.leaderStart = *leaderStartNumber;
    record.cwd = *cwd;
    record.startedAt = *started;
    record.ownerPID = *ownerPID;
    return record;
}

}  // namespace orvek::project
