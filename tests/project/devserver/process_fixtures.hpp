#pragma once
// Real process groups for the process tests: a shell script started as a group leader, its output read
// line by line under a deadline, and everything it started killed and reaped when the value ends.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_info.hpp"
#include "project/devserver/process_group.hpp"
#include "project/devserver/process_identity.hpp"
#include "project/devserver/process_inspector.hpp"

namespace orvek::project::testing {

// Polls `done` every few milliseconds until it holds or `seconds` pass; whether it held.
inline bool waitUntil(const std::function<bool()>& done, double seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Every living process with an argument that holds `marker`.
inline std::vector<ProcessIdentity> processesMarked(const std::string& marker) {
    std::vector<ProcessIdentity> out;
    for (const platform::ProcessStat& process : platform::readAllProcessStats()) {
        if (process.isZombie()) continue;
        std::optional<std::vector<std::string>> arguments = ProcessInspector::arguments(process.pid);
        if (!arguments) continue;
        if (std::any_of(arguments->begin(), arguments->end(),
                        [&](const std::string& argument) { return argument.find(marker) != std::string::npos; })) {
            out.push_back(ProcessIdentity{process.pid, process.startTime});
        }
    }
    return out;
}

// Waits for a child of ours to end; its wait status, or none after `seconds`.
inline std::optional<int> reap(pid_t pid, double seconds = 30) {
    int status = 0;
    std::optional<int> result;
    waitUntil([&] {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) result = status;
        return got != 0;
    }, seconds);
    return result;
}

class ShellGroup {
   public:
    // `arguments` follow the script: the shell's $0, $1 and so on.
    explicit ShellGroup(const std::string& script, const std::filesystem::path& directory = "/",
                        const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> argv = {"/bin/sh", "-c", script};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto spawned = ProcessGroup::spawn(argv, directory, {{"PATH", "/usr/bin:/bin"}});
        auto* ok = std::get_if<ProcessGroup::Spawned>(&spawned);
        EXPECT_NE(ok, nullptr) << std::get<DevServerFailure>(spawned).what();
        if (ok) spawned_ = std::move(*ok);
    }
    ~ShellGroup() {
        if (spawned_.pid > 1) {
            ::kill(-spawned_.pid, SIGKILL);
            if (!reaped_) reap(spawned_.pid);
        }
    }
    ShellGroup(const ShellGroup&) = delete;
    ShellGroup& operator=(const ShellGroup&) = delete;

    pid_t pid() const { return spawned_.pid; }
    const ProcessGroup::Spawned& spawned() const { return spawned_; }

    // The next line of standard output without its newline; none at its end or after `seconds`.
    std::optional<std::string> readLine(double seconds = 30) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd entry{spawned_.stdout.get(), POLLIN, 0};
            if (::poll(&entry, 1, int(left.count()) + 1) <= 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(spawned_.stdout.get(), chunk, sizeof chunk);
            if (got == 0) return std::nullopt;
            if (got > 0) buffer_.append(chunk, std::size_t(got));
        }
    }
    // Everything left on standard output until it ends.
    std::string readToEnd(double seconds = 30) {
        std::string all;
        while (auto line = readLine(seconds)) all += *line + "\n";
        return all + std::exchange(buffer_, {});
    }
    std::optional<int> wait(double seconds = 30) {
        auto status = reap(spawned_.pid, seconds);
        reaped_ = status.has_value();
        return status;
    }

   private:
    ProcessGroup::Spawned spawned_;
    std::string buffer_;
    bool reaped_ = false;
};

}  // namespace orvek::project::testing
