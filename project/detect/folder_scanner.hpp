#pragma once
// Notices which files of a project folder changed between two moments without watching the file system:
// a snapshot records every file's size and modification time by relative path, within a file limit and a
// time budget, and two snapshots compare into a short sorted list of changed paths.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvek::project {

// One file's size and modification time, both as the entry itself reports them (a link is not followed).
struct FileStamp {
    std::int64_t size = 0;
    std::int64_t mtimeNanos = 0;  // nanoseconds since 1970
    bool operator==(const FileStamp&) const = default;
};

struct FolderSnapshot {
    // Relative paths with "/" between components and no leading "/".
    std::unordered_map<std::string, FileStamp> files;
    // The walk stopped early (file limit, time budget, or no descriptor left to open or list a folder), so
    // `files` is incomplete.
    bool truncated = false;
    bool operator==(const FolderSnapshot&) const = default;
};

class FolderScanner {
   public:
    FolderScanner() = delete;

    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr std::size_t maxFiles = 20000;
    static constexpr std::chrono::milliseconds timeBudget{500};
    // Folders never entered, at any depth; matched by exact, case-sensitive name. A file with such a name is
    // recorded like any other.
    static const std::set<std::string, std::less<>>& skippedDirectories();

    // Walks `root` depth first, a folder's files before its subfolders, subfolders in descending name order.
    // The clock is read once at the start and once per folder: past the budget the walk stops, truncated.
    // Symbolic links are recorded as files and never followed, at any depth. `root` (which itself may be a
    // link) is opened once, by its path, and stays open; every other folder is opened from it by its relative
    // path just after the clock's reading for it, the kernel refusing every link on the way. So a folder is
    // listed only if it lies at its path below the root, through real folders, when it is opened: a folder
    // on the way swapped for a link, or moved out of the root, leads the walk nowhere. Sockets, pipes and
    // devices are ignored; no file is ever opened. A folder that cannot be listed is skipped, except for want
    // of descriptors (the walk holds the root's and the listed folder's, and one more while a folder is
    // opened in steps): then the walk stops, truncated. Any thread.
    static FolderSnapshot snapshot(const std::filesystem::path& root, const Now& now = Clock::now);
    static FolderSnapshot snapshot(const std::filesystem::path& root, const Now& now, std::size_t maxFiles,
                                   Clock::duration timeBudget);

    // Paths changed, new or removed between the two, sorted, at most `limit` (negative counts as 0). New
    // paths count only when `old` is complete; removals only when `now` is complete.
    static std::vector<std::string> changes(const FolderSnapshot& old, const FolderSnapshot& now,
                                            std::int64_t limit);
};

}  // namespace orvek::project
