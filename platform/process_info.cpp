#include "platform/process_info.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/unique_fd.hpp"

namespace orvek::platform {
namespace {

// Reads a whole small file below /proc (relative to `directory`, or absolute with AT_FDCWD) into `text`.
// With `lineEnds`, a read that ends in a line end is taken as the whole file: the kernel writes a stat
// file in one piece, so this saves the read that would only see its end.
bool readWhole(int directory, const char* path, std::string& text, bool lineEnds = false) {
    UniqueFd fd(::openat(directory, path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    text.clear();
    char chunk[1024];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        text.append(chunk, std::size_t(got));
        if (lineEnds && text.back() == '\n') return true;
    }
}

std::optional<std::string> readLink(const std::string& link) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (std::size_t(n) < target.size()) {
            target.resize(std::size_t(n));
            return target;
        }
        target.resize(target.size() * 2);  // may have been cut: read again with room to spare
    }
}

struct Clock {
    std::int64_t bootTime = 0;   // seconds since 1970, "btime" of /proc/stat
    std::int64_t ticksPerSecond = 100;
};

// Read once per process, so that every start time this process computes uses the same boot time.
const Clock& clock() {
    static const Clock value = [] {
        Clock c;
        const long ticks = ::sysconf(_SC_CLK_TCK);
        if (ticks > 0) c.ticksPerSecond = ticks;
        std::string text;
        if (readWhole(AT_FDCWD, "/proc/stat", text)) {
            const std::size_t at = text.find("\nbtime ");
            if (at != std::string::npos) {
                const char* begin = text.data() + at + 7;
                std::from_chars(begin, text.data() + text.size(), c.bootTime);
            }
        }
        return c;
    }();
    return value;
}

// Skips spaces and reads one signed decimal number; false when there is none.
bool nextNumber(const char*& at, const char* end, long long& value) {
    while (at < end && *at == ' ') ++at;
    auto [next, error] = std::from_chars(at, end, value);
    if (error != std::errc()) return false;
    at = next;
    return true;
}

std::string pidPath(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

}  // namespace

std::optional<ProcessStat> parseProcessStat(pid_t pid, std::string_view text) {
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    const char* at = text.data() + close + 1;
    const char* end = text.data() + text.size();
    while (at < end && *at == ' ') ++at;
    if (at >= end) return std::nullopt;
    ProcessStat stat;
    stat.pid = pid;
    stat.state = *at++;
    // After the state: parent, group, session, terminal, terminal group, flags, four fault counts, four
    // times, priority, nice, threads, an unused field and then the start time.
    long long fields[19];
    for (long long& field : fields) {
        if (!nextNumber(at, end, field)) return std::nullopt;
    }
    for (int id : {0, 1, 2}) {
        if (fields[id] < 0 || fields[id] > INT_MAX) return std::nullopt;
    }
    if (fields[18] < 0) return std::nullopt;
    stat.parent = pid_t(fields[0]);
    stat.group = pid_t(fields[1]);
    stat.session = pid_t(fields[2]);
    stat.threads = fields[16];
    stat.startTicks = std::uint64_t(fields[18]);
    const Clock& c = clock();
    const std::uint64_t hz = std::uint64_t(c.ticksPerSecond);
    const std::int64_t seconds = c.bootTime + std::int64_t(stat.startTicks / hz);
    const std::int64_t micros = std::int64_t((stat.startTicks % hz) * 1000000 / hz);
    stat.startTime = double(seconds) + double(micros) / 1000000.0;
    return stat;
}

std::optional<ProcessStat> readProcessStat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::string text;
    if (!readWhole(AT_FDCWD, pidPath(pid, "stat").c_str(), text, true)) return std::nullopt;
    return parseProcessStat(pid, text);
}

std::vector<ProcessStat> readAllProcessStats() {
    std::vector<ProcessStat> result;
    // glibc opens the directory close-on-exec; its descriptor serves the openat calls too.
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return result;
    const int proc = ::dirfd(dir);
    if (proc < 0) {
        ::closedir(dir);
        return result;
    }
    result.reserve(512);
    std::string text;
    char path[32];
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const char* name = entry->d_name;
        if (name[0] < '1' || name[0] > '9') continue;
        long long pid = 0;
        const char* nameEnd = name + std::strlen(name);
        auto [next, error] = std::from_chars(name, nameEnd, pid);
        if (error != std::errc() || next != nameEnd || pid > INT_MAX) continue;
        std::snprintf(path, sizeof path, "%lld/stat", pid);
        if (!readWhole(proc, path, text, true)) continue;  // ended since the listing
        if (auto stat = parseProcessStat(pid_t(pid), text)) result.push_back(*stat);
    }
    ::closedir(dir);
    return result;
}

std::optional<std::string> executablePath(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    return readLink(pidPath(pid, "exe"));
}

std::optional<std::string> launchedExecutablePath(pid_t pid) {
    std::optional<std::string> path = executablePath(pid);
    constexpr std::string_view removed = " (deleted)";
    if (!path || !path->ends_with(removed)) return path;
    struct stat running {}, named {};
    if (::stat(pidPath(pid, "exe").c_str(), &running) == 0 && ::stat(path->c_str(), &named) == 0 &&
        running.st_dev == named.st_dev && running.st_ino == named.st_ino) {
        return path;
    }
    path->resize(path->size() - removed.size());
    return path;
}

std::optional<std::string> currentDirectory(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto path = readLink(pidPath(pid, "cwd"));
    if (!path || path->empty()) return std::nullopt;
    return path;
}

std::optional<std::vector<std::string>> commandLine(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::string text;
    if (!readWhole(AT_FDCWD, pidPath(pid, "cmdline").c_str(), text) || text.empty()) return std::nullopt;
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        arguments.emplace_back(text, start, end - start);
        start = end + 1;
    }
    return arguments;
}

std::optional<std::string> realPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string result(resolved);
    ::free(resolved);
    return result;
}

}  // namespace orvek::platform
