#pragma once
// The orvek-gate program: relays the agent's JSON-RPC lines to the browser-tools child and back, holds
// every tools/call until the host app allows that exact call, and restarts the child for the agent's tab.
//
// Threads: the main thread reads the agent's lines (run), one worker thread decides held calls one at a
// time (work), and each child link has a reader and a writer thread. Locks, never two held together:
// linkLock_ (current child, tab switch state, open requests), heldLock_ (held and cancelled calls, the
// waiting flag), trackedLock_ (tracked calls, result notes), jobsLock_ (the worker's queue), doneLock_
// (one gate_done at a time on the done client), and each link's own locks. The one nesting: a link's
// write queue lock is taken under linkLock_ to queue a line, and takes nothing else.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "project/gate/gate_proxy.hpp"
#include "project/gate/tarvel_link.hpp"
#include "project/ipc/project_backend.hpp"

namespace orvek::project {

// Time limits of a tab switch and of the gate_done notices that nobody waits for.
struct GateTimings {
    double replayTimeout = GateProxy::replayTimeout;
    double decisionTimeout = GateProxy::decisionTimeout;
    double retireWait = 2.0;  // each of the three waits for a retired child to end
    double quickDone = 2.0;   // gate_done for a cancelled or unanswered call
    double outputWait = 2.0;  // for the child's last output once its status is known
};

class Gate {
   public:
    // `environment` is the gate's own; the three gate variables are taken out of what the child gets.
    Gate(std::vector<std::string> command, std::map<std::string, std::string> environment, GateTimings timings = {});
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Starts the child and the worker, then relays standard input until it ends. Never returns: the
    // process ends from the worker or a reader thread with the child's status (127 when the child cannot
    // start).
    [[noreturn]] void run();

    // Reader threads: bookkeeping for a response with this id key; the notes to add to it.
    std::vector<std::string> finishedNotes(const std::string& key);
    std::string finished(const std::string& key, std::string_view line);
    // Reader thread: the current child's output has ended.
    void reportUnanswered();

   private:
    struct Job {
        std::optional<GateProxy::ToolCall> call;  // none: the agent's input has ended
    };

    void relayAgentLine(std::string_view line);
    void forward(std::string line);
    void endOfInput();

    [[noreturn]] void work();
    // Settles one held call; true when it already released the call from the held set itself.
    bool handle(const GateProxy::ToolCall& call);
    std::optional<std::string> attach(const GateProxy::ToolCall& call);
    bool swapTarvel(const std::string& endpoint, const std::string& target);
    void retire(TarvelLink& old);
    void refuse(const GateProxy::ToolCall& call, std::string_view message);
    void setWaiting(bool waiting);
    bool isCancelled(const std::string& key);
    std::optional<platform::Json> sendDone(const std::string& callID, double timeout);
    std::shared_ptr<TarvelLink> currentLink();

    const std::vector<std::string> command_;
    std::map<std::string, std::string> environment_;
    std::string attachNonce_;
    const GateTimings timings_;
    std::unique_ptr<ProjectBackend> checkClient_;
    std::unique_ptr<ProjectBackend> doneClient_;
    std::mutex doneLock_;

    std::mutex trackedLock_;
    std::map<std::string, std::string> tracked_;                   // id key -> call id
    std::map<std::string, std::vector<std::string>> resultNotes_;  // id key -> notes

    std::mutex linkLock_;
    std::shared_ptr<TarvelLink> link_;
    std::vector<std::shared_ptr<TarvelLink>> retiredLinks_;  // kept alive while their readers relay
    bool swapping_ = false;
    std::vector<std::string> swapBacklog_;
    std::map<std::string, std::string> openRequests_;  // id key -> line
    std::optional<std::pair<std::string, std::string>> savedInitialize_;  // id key, line
    std::optional<std::string> savedInitialized_;

    std::mutex heldLock_;
    std::set<std::string> heldCalls_;
    // A cancelled held call keeps its notification, so that it can still reach the child when the call
    // has just been written there.
    std::map<std::string, std::string> cancelledCalls_;
    bool waitingForOrvek_ = false;

    bool attached_;                         // worker thread only
    std::vector<std::string> attachNotes_;  // worker thread only

    std::mutex jobsLock_;
    std::condition_variable jobsReady_;
    std::deque<Job> jobs_;
};

}  // namespace orvek::project
