#pragma once
// One started browser-tools child and the gate's two pipes to it. Lines to the child are written without
// ever waiting: what the pipe cannot take at once goes to a queue that a writer thread of the link's own
// drains, whole lines in order, so a child that stops reading never blocks a thread that holds a lock. A
// reader thread splits the child's output into lines and relays them to the agent.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/spawned_process.hpp"

namespace orvek::project {

class Gate;

// A flag that is set once and can be waited for with a time limit.
class GateSignal {
   public:
    void set();
    bool waitFor(double seconds);  // true once set

   private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool set_ = false;
};

class TarvelLink : public std::enable_shared_from_this<TarvelLink> {
   public:
    // Starts the child (command[0] looked up on the environment's PATH) and the link's threads. The
    // error's description on failure.
    static std::variant<std::shared_ptr<TarvelLink>, std::string> start(
        Gate& gate, const std::vector<std::string>& command, const std::map<std::string, std::string>& environment,
        std::optional<std::string> replayKey);

    TarvelLink(const TarvelLink&) = delete;
    TarvelLink& operator=(const TarvelLink&) = delete;

    // Queues line + "\n" for the child; never blocks. A line the child can no longer take is logged and
    // dropped.
    void write(std::string line);
    // Closes the child's input once everything queued before has been written. Idempotent; the writer
    // thread is the only one that ever closes the descriptor.
    void closeInput();
    bool hasExited(double seconds);
    std::optional<platform::Termination> waitForExit();
    bool sendSignal(int signal) { return process_->sendSignal(signal); }

    void retire();
    // Ready when the replayed initialize has been answered (or there was none) and the child still runs.
    bool isReadyAndRunning();
    bool waitReplayDone(double seconds) { return replayDone_.waitFor(seconds); }
    bool waitOutputDone(double seconds) { return outputDone_.waitFor(seconds); }

   private:
    TarvelLink(Gate& gate, std::unique_ptr<platform::SpawnedProcess> process, std::optional<std::string> replayKey);
    void writerLoop();
    void readerLoop(platform::UniqueFd fd);
    void relay(std::string_view line);
    void endOfOutput(std::string_view rest);

    Gate& gate_;
    std::unique_ptr<platform::SpawnedProcess> process_;

    std::mutex lock_;  // guards the next three fields
    bool isRetired_ = false;
    bool isReady_;
    std::optional<std::string> replayKey_;
    GateSignal replayDone_;
    GateSignal outputDone_;

    std::mutex writeLock_;  // guards the next five fields; the descriptor is used outside it only by the
                            // writer thread while writerBusy_ is set
    std::condition_variable writeReady_;
    platform::UniqueFd input_;         // our end of the child's standard input, non-blocking
    std::deque<std::string> pending_;  // lines (or a line's rest) waiting for room in the pipe
    bool writerBusy_ = false;
    bool closeRequested_ = false;
    bool inputClosed_ = false;         // closed, or the child can no longer take input
};

// The command's path: a name without "/" is looked up on the environment's PATH; otherwise, and when
// nothing there is an executable file, the command is used as it is.
std::string resolveCommand(const std::string& command, const std::map<std::string, std::string>& environment);

}  // namespace orvek::project
