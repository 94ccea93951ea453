#pragma once
// Runs one launch of a project (its install step or its dev server) as the leader of its own process
// group: turns the child's output into lines of a DevServerLog, finds and confirms the local address the
// server listens on, keeps a DevServerState and tells the host app about every change, keeps a run record
// on disk for the start-up sweep, and stops, restarts or kills the whole process family on request.
//
// Threads and locks:
// - `queue` (label "app.orvek.devserver"): every private operation, the pipe reads, the exit watch on the
//   leader's pidfd, the tick and the completions of probes; both host callbacks and the stop completions
//   are called on it. The fields under "queue" below are touched only there.
// - `probeQueue` ("app.orvek.devserver.probe"): only blocking port probes; their answers go back to
//   `queue` and are dropped when a newer run has begun or the runner is gone.
// - any thread: state(), pgid(), the callback properties, start(), stop(), restart() (which only post to
//   `queue`), and signalStopForQuit() and killNow(), which run on the caller's thread and touch only the
//   fields under `lock_`.
// `lock_` is held only for short reads and writes, and for the leader's reap without waiting (which must
// not come between a quit's look at the leader and its signals); never while a callback runs, a signal is
// sent or another lock is taken.
//
// Lifetime: create with make() and keep the shared pointer; the host app's copies are the only handles.
// Every task on `queue` holds the runner while it runs, so a handle dropped inside a callback (or on any
// other thread while a task runs) is never the last reference there; watches and probes hold it weakly.
//
// Letting go: the host app may drop its last handle on any thread, from inside one of the callbacks too.
// - No callback begins once the release has begun; a call into the host app (a callback or a completion)
//   begins when the runner takes it under `lock_` to call it. Nothing starts any more, but what was asked
//   for before is still owed: a stop under way (requested, or the clean-up after the leader ended), and a
//   stop(), restart() or signalStopForQuit() posted before the release, run to their end and call their
//   completions.
// - Let go of on another thread, the release waits until the queue has finished the item it is running,
//   unless a call into the host app is under way there: it may be waiting for this very thread, so the
//   release returns at once and that call runs to its end.
// - Let go of from inside a callback, the release returns at once; the callback then returns into a runner
//   that calls back no more.
// The runner is freed where its last reference goes: on `queue` the queue's thread runs out what was posted
// and ends by itself; on another thread (never one a task of the runner is running on) it waits for the
// queues to finish their current item. Being freed cancels the watches and closes the pipes but signals
// nothing: a command still running keeps running.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "platform/counted_call.hpp"
#include "platform/serial_queue.hpp"
#include "platform/unique_fd.hpp"
#include "project/devserver/dev_server_log.hpp"
#include "project/devserver/dev_server_running.hpp"
#include "project/devserver/dev_server_state.hpp"
#include "project/devserver/line_assembler.hpp"
#include "project/devserver/dev_server_launch.hpp"
#include "project/devserver/port_candidate.hpp"
#include "project/devserver/port_probe.hpp"
#include "project/devserver/process_identity.hpp"
#include "project/devserver/run_record_store.hpp"

namespace orvek::project {

class DevServerRunner final : public DevServerRunning, public std::enable_shared_from_this<DevServerRunner> {
   public:
    using Time = DevServerState::Time;
    using Clock = std::function<Time()>;

    // Stores the values; starts nothing. `recordStore` may be null: then no run record is written.
    static std::shared_ptr<DevServerRunner> make(DevServerLaunch launch, std::shared_ptr<const PortProbing> probe,
                                                 std::shared_ptr<RunRecordStore> recordStore, std::string spaceKey,
                                                 Clock now, std::shared_ptr<DevServerLog> log);
    ~DevServerRunner() override;
    DevServerRunner(const DevServerRunner&) = delete;
    DevServerRunner& operator=(const DevServerRunner&) = delete;

    const DevServerLaunch& launch() const { return launch_; }

    DevServerState state() const override;
    std::shared_ptr<DevServerLog> log() const override { return log_; }
    std::optional<std::int32_t> pgid() const override;

    StateCallback onStateChange() const override;
    void setOnStateChange(StateCallback callback) override;
    LogCallback onLogAppend() const override;
    void setOnLogAppend(LogCallback callback) override;

    // Starts a run when the runner rests (crashed, idle or stopped); otherwise does nothing.
    void start() override;
    // A requested stop: SIGTERM to the family, SIGKILL after the launch's stop grace; `completion` runs on
    // the runner's queue once the state is set.
    void stop(Completion completion) override;
    // Starts at once when resting; otherwise stops and starts again.
    void restart(Completion completion) override;
    void signalStopForQuit() override;
    void killNow() override;

    // The tick's period, and the most a drain of a running pipe reads (in bytes; it also yields after about
    // 10 ms) before letting other work run. The last drain at the end of a run has no such budget.
    static constexpr std::chrono::milliseconds tickInterval{100};
    static constexpr std::size_t drainBudget = 256 * 1024;

   private:
    struct Passkey {};

   public:
    DevServerRunner(Passkey, DevServerLaunch launch, std::shared_ptr<const PortProbing> probe,
                    std::shared_ptr<RunRecordStore> recordStore, std::string spaceKey, Clock now,
                    std::shared_ptr<DevServerLog> log);

   private:
    using Stream = DevServerLogLine::Stream;

    struct StopProcedure {
        bool requested = false;                // the host app asked; false for the exit cleanup
        std::vector<ProcessIdentity> snapshot;  // processes to signal besides the group
        Time deadline;                          // when SIGKILL follows SIGTERM
        bool killed = false;
        std::optional<Time> killDeadline;       // when the procedure gives up after SIGKILL
    };
    struct PendingCandidate {
        PortCandidate candidate;
        Time seenAt;
    };
    // One open output pipe. Each keeps its own assembler: a process of an earlier run that still holds
    // its pipe must never mix bytes into the lines of the current run.
    struct Reader {
        Stream stream;
        std::unique_ptr<asio::posix::stream_descriptor> source;
        LineAssembler assembler;
    };
    enum class DrainResult { more, later, finished };
    // A drain of a running pipe takes one turn's budget; the last one reads what the pipe holds.
    enum class DrainLimit { turn, held };
    enum class ProbeKind { printed, known };

    // On the queue.
    void spawn();
    void setState(const DevServerState& state);
    void writeRecord(bool first);
    void attachReader(platform::UniqueFd fd, Stream stream);
    void watchReader(std::uint64_t id);
    void onReadable(std::uint64_t id);
    DrainResult drain(Reader& reader, DrainLimit limit);
    void closeReader(std::uint64_t id);
    void receive(const std::string& line, Stream stream);
    void note(const std::string& text);
    void announceIfNoTick();
    void startTick();
    void scheduleTick();
    void onTick();
    void stopTickIfIdle();
    void notifyLog();
    std::vector<ProcessIdentity> track();
    void watchExit(std::int64_t generation);

    void detectAddress(Time t);
    void runProbe(std::int64_t port, ProbeKind kind, std::string host, std::optional<PortCandidate> candidate);
    void finishProbe(bool accepted, ProbeKind kind, const std::string& host, std::int64_t port,
                     const std::optional<PortCandidate>& candidate);
    void confirm(const DevServerAddress& address);

    void beginStop(bool restart, Completion completion);
    bool tryReap();
    void reapLeader();
    void advanceStop();
    void finishStop(bool requested);
    DevServerState outcome(std::optional<std::int32_t> status);
    void signalFamily(int signal);
    // Adds processes of the run to those tracked and, during a stop, to its snapshot.
    void remember(const std::vector<ProcessIdentity>& found);
    void adoptGroupMembers();
    // A quit signalling the family on the host app's thread holds the leader unreaped meanwhile (see
    // leaderPins_); the last one to let go hands a reap that came due meanwhile to the background.
    void unpinLeader();
    struct LeaderPin {
        DevServerRunner* runner;
        ~LeaderPin() {
            if (runner) runner->unpinLeader();
        }
    };
    void hostReleased();
    void cancelSources();
    // A call into the host app (a callback or a completion) is counted in callsUnderWay_ from the moment it
    // is taken, under lock_, until it returns: countCall for one taken without the lock held, callOut to make
    // a counted call.
    void countCall();
    template <typename Call, typename... Arguments>
    void callOut(const Call& call, Arguments&&... arguments) {
        platform::callCounted(lock_, callsUnderWay_, call, std::forward<Arguments>(arguments)...);
    }

    // Fixed.
    const DevServerLaunch launch_;
    const std::shared_ptr<DevServerLog> log_;
    const std::shared_ptr<const PortProbing> probe_;
    const std::shared_ptr<RunRecordStore> recordStore_;
    const std::string spaceKey_;
    const Clock now_;
    std::unique_ptr<platform::SerialQueue> queue_;
    std::unique_ptr<platform::SerialQueue> probeQueue_;

    // Under lock_.
    mutable std::mutex lock_;
    DevServerState state_;
    std::optional<std::int32_t> pgid_;
    // The leader of the run in pgid_, as that run's record names it.
    std::optional<ProcessIdentity> leader_;
    StateCallback onStateChange_;
    LogCallback onLogAppend_;
    std::vector<ProcessIdentity> quitSnapshot_;
    std::vector<ProcessIdentity> tracked_;
    bool quitting_ = false;
    // The leader of the run in pgid_ has been reaped, so its group id may already be free for strangers.
    bool groupUnpinned_ = false;
    // Quits under way on other threads that read the leader unreaped and signal its family: until the
    // last of them is done, the queue leaves the leader unreaped, so its pid and group id stay the run's.
    int leaderPins_ = 0;
    // A leader the queue gave up waiting for while it was held unreaped: the last quit to let go of it
    // leaves it to a background reap.
    std::optional<std::int32_t> reapOwed_;
    // The host app's last handle is gone: no callback is called and nothing starts any more.
    bool released_ = false;
    int callsUnderWay_ = 0;
    // The queue ran the item posted by the release after the item it was running then.
    bool releaseCaughtUp_ = false;
    std::condition_variable callsChanged_;

    // On the queue.
    std::int64_t generation_ = 0;
    std::int32_t pid_ = 0;
    std::optional<double> leaderStart_;
    bool leaderReaped_ = true;
    std::optional<std::int32_t> exitStatus_;
    std::unique_ptr<asio::posix::stream_descriptor> exitSource_;
    std::map<std::uint64_t, Reader> readers_;
    std::uint64_t nextReaderID_ = 1;
    std::unique_ptr<asio::steady_timer> tick_;
    std::uint64_t tickID_ = 0;
    Time startedAt_;
    bool logDirty_ = false;
    Time lastLogNotify_;
    Time nextTrackAt_;
    std::optional<StopProcedure> stopping_;
    // Holds the runner while `stopping_` exists, so that a stop under way finishes after the last release.
    std::shared_ptr<DevServerRunner> keepAlive_;
    std::vector<Completion> stopWaiters_;
    bool restartAfterStop_ = false;
    std::optional<PendingCandidate> pending_;
    bool sawCandidate_ = false;
    bool probeInFlight_ = false;
    Time nextProbeAt_;
};

}  // namespace orvek::project
