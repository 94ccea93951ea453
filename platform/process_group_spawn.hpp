#pragma once
// Process groups: starting a command as the leader of a new group, reading a short command's output
// under a deadline, and the signals and probes that address a group or one process by pid.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawned_process.hpp"

namespace orvek::platform {

// Starts argv[0] (an absolute path, never searched for) as the leader of a new process group: standard
// input reads /dev/null, standard output and error go to the given descriptors or to /dev/null, the
// working directory is `directory`, every signal is at its default with an empty mask, and descriptors
// 0, 1 and 2 are the only ones the child inherits. With `newSession` the group is the first of a new
// session without a controlling terminal, so that a child which reaches for the terminal (an interactive
// shell setting up job control, anything opening /dev/tty) is never stopped as a background job of ours.
ChildStartResult startGroupLeader(const std::vector<std::string>& argv, const std::string& directory,
                                  const std::map<std::string, std::string>& environment,
                                  std::optional<int> standardOutput, std::optional<int> standardError,
                                  bool newSession = false);

// What reading a command's output to its end gave.
struct CapturedRun {
    int status = 0;       // the wait status (0 when the child was reaped elsewhere)
    bool killed = false;  // the deadline passed and the group was killed
    std::string output;
};

// Reads `pid`'s output from `readEnd` (blocking; each read is guarded by poll) until the output ends, or
// `readGrace` seconds after the child exited or `isComplete` first said yes, or `timeout` seconds in all;
// then closes `readEnd`, waits for the child until the same deadline and kills its group and itself
// past it. `output`
// keeps whole chunks while it holds fewer than `maxOutput` bytes; later chunks are read and dropped.
CapturedRun captureOutput(pid_t pid, UniqueFd readEnd, double timeout, std::size_t maxOutput, double readGrace,
                          const std::function<bool(std::string_view)>& isComplete);

// kill(2) on the whole group -pgid, or on one pid; the result is not reported.
void signalGroup(pid_t pgid, int signal);
void signalProcess(pid_t pid, int signal);
// Signal 0 succeeds, or fails with EPERM (something exists that this user may not signal).
bool groupExists(pid_t pgid);
bool processExists(pid_t pid);

// Sends `signal` to the process that now has `pid` only when `isSameProcess` (asked after a pidfd for it
// was opened) says yes; the signal goes through the pidfd, so the check and the send can never be split
// by a pid that was reused in between. True when it was sent.
bool signalIfSameProcess(pid_t pid, int signal, const std::function<bool()>& isSameProcess);

}  // namespace orvek::platform
