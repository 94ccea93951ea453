#pragma once
// Facts about running processes, read from /proc. This is the one reader of /proc in the tree: every
// start time comes from the same formula (boot time + start ticks / ticks per second, split into whole
// seconds and microseconds), so a start time read twice for the same process is the same number.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::platform {

// What /proc/<pid>/stat says about one process, as far as we use it.
struct ProcessStat {
    pid_t pid = 0;
    char state = '?';  // R, S, D, T, Z (zombie), X (dead), ...
    pid_t parent = 0;
    pid_t group = 0;
    std::uint64_t startTicks = 0;  // clock ticks after boot
    double startTime = 0;          // seconds since 1970 with microseconds
    long long threads = 1;         // threads the process has (0 while it is torn down)
    pid_t session = 0;             // the session's id: the pid of the process that made it

    // A process that has ended and waits to be reaped (or is being torn down): it still answers signal 0.
    // The state shown is the main thread's, so a process whose main thread ended while others run on
    // reads Z too; it is a zombie only once at most one thread (the ended main thread) is left.
    bool isZombie() const { return (state == 'Z' || state == 'X') && threads <= 1; }
    // Held still by a stop signal (T) or by a tracer (t): it runs, and so forks, no more until it is let
    // go on. The state shown is the main thread's; a stop signal halts the other threads too, though not
    // all at the same moment.
    bool isStopped() const { return state == 'T' || state == 't'; }
};

// std::nullopt when the process is gone, the pid is not positive, or the text cannot be read.
std::optional<ProcessStat> readProcessStat(pid_t pid);
// Parses the text of a stat file. The command name sits in parentheses and may itself hold spaces and
// parentheses, so the fields are read after the last ")".
std::optional<ProcessStat> parseProcessStat(pid_t pid, std::string_view text);

// Every process on the machine, in one pass over /proc, in the order the directory lists them; a process
// that ends during the pass is left out.
std::vector<ProcessStat> readAllProcessStats();

// The executable's absolute path (/proc/<pid>/exe); std::nullopt when the process is gone or unreadable.
// A path the kernel marks " (deleted)" is given as it reads.
std::optional<std::string> executablePath(pid_t pid);
// The path the executable was started from: executablePath without the " (deleted)" the kernel appends once
// that file was removed or replaced (as an update replaces a program). The mark is taken off only when the
// path as read is not the very file the process runs, so a program whose own name ends that way keeps it.
std::optional<std::string> launchedExecutablePath(pid_t pid);
// The process's current directory (/proc/<pid>/cwd); std::nullopt when unreadable or empty.
std::optional<std::string> currentDirectory(pid_t pid);
// The argument vector (/proc/<pid>/cmdline, each NUL ends one argument), as raw bytes; std::nullopt when
// it cannot be read or is empty (a zombie, a kernel thread).
std::optional<std::vector<std::string>> commandLine(pid_t pid);

// realpath(3) of a path; std::nullopt when that fails.
std::optional<std::string> realPath(const std::string& path);

}  // namespace orvek::platform
