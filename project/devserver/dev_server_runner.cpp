#include "project/devserver/dev_server_runner.hpp"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include <asio/post.hpp>

#include "project/devserver/port_detector.hpp"
#include "project/devserver/process_family.hpp"
#include "project/devserver/process_group.hpp"
#include "project/devserver/process_inspector.hpp"
#include "project/devserver/run_record.hpp"

#include "platform/child_exit.hpp"
#include "platform/deadline.hpp"
#include "platform/executable_file.hpp"
#include "platform/log.hpp"
#include "platform/private_files.hpp"
#include "platform/spawned_process.hpp"

namespace orvek::project {

namespace {

using Time = DevServerRunner::Time;

// Earlier than any reading of the runner's clock, yet near enough that differences cannot overflow.
const Time distantPast = Time(std::chrono::seconds(-3'000'000'000LL));

constexpr double pendingCandidateLife = 10.0;  // a printed address older than this is dropped unprobed
constexpr double nonLocalProbeDelay = 0.5;     // a line without "Local" waits this long for a better one
constexpr double probeSpacing = 0.25;
constexpr double probeTimeout = 0.3;
constexpr double killWait = 2.0;               // after SIGKILL, the longest wait for the family to vanish
constexpr double trackInterval = 0.5;
constexpr double logNotifyInterval = 0.1;
constexpr std::size_t readChunk = 16384;
constexpr std::chrono::milliseconds drainTimeBudget{10};
// After SIGKILL the leader is waited for on the queue only this long at a time; the tick keeps trying.
constexpr double killReapWait = 0.1;

double secondsBetween(Time from, Time to) { return std::chrono::duration<double>(to - from).count(); }

// `t` plus a number of seconds; NaN counts as 0 and very long spans are capped at a year.
Time later(Time t, double seconds) {
    if (!(seconds > 0)) return t;
    seconds = std::min(seconds, 365.0 * 24 * 3600);
    return t + std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(seconds));
}

// The line assembler measures quiet time on its own steady clock type; the runner's clock is the one
// injected, so its readings are carried over as they are (only differences matter).
LineAssembler::Clock::time_point assemblerTime(Time t) {
    return LineAssembler::Clock::time_point(
        std::chrono::duration_cast<LineAssembler::Clock::duration>(t.time_since_epoch()));
}

std::string lastPathComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    std::size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

bool isResting(const DevServerState& state) { return !state.isActive(); }

bool contains(const std::vector<ProcessIdentity>& list, const ProcessIdentity& identity) {
    return std::find(list.begin(), list.end(), identity) != list.end();
}

bool sameSet(const std::vector<ProcessIdentity>& a, const std::vector<ProcessIdentity>& b) {
    auto key = [](const std::vector<ProcessIdentity>& list) {
        std::set<std::pair<std::int32_t, double>> set;
        for (const ProcessIdentity& identity : list) set.emplace(identity.pid, identity.startTime);
        return set;
    };
    return key(a) == key(b);
}

}  // namespace

std::shared_ptr<DevServerRunner> DevServerRunner::make(DevServerLaunch launch, std::shared_ptr<const PortProbing> probe,
                                                       std::shared_ptr<RunRecordStore> recordStore,
                                                       std::string spaceKey, Clock now,
                                                       std::shared_ptr<DevServerLog> log) {
    // The runner's own tasks hold it through `core`; the host app gets a handle of its own, whose last
    // release tells the runner that nobody will call it any more. The runner itself lives on while a task
    // runs or a stop is under way, and is freed wherever its last reference goes.
    auto core = std::make_shared<DevServerRunner>(Passkey{}, std::move(launch), std::move(probe),
                                                  std::move(recordStore), std::move(spaceKey), std::move(now),
                                                  std::move(log));
    DevServerRunner* runner = core.get();
    return std::shared_ptr<DevServerRunner>(runner, [core = std::move(core)](DevServerRunner* released) mutable {
        released->hostReleased();
        core.reset();
    });
}

DevServerRunner::DevServerRunner(Passkey, DevServerLaunch launch, std::shared_ptr<const PortProbing> probe,
                                 std::shared_ptr<RunRecordStore> recordStore, std::string spaceKey, Clock now,
                                 std::shared_ptr<DevServerLog> log)
    : launch_(std::move(launch)),
      log_(std::move(log)),
      probe_(std::move(probe)),
      recordStore_(std::move(recordStore)),
      spaceKey_(std::move(spaceKey)),
      now_(std::move(now)),
      queue_(std::make_unique<platform::SerialQueue>("app.orvek.devserver")),
      probeQueue_(std::make_unique<platform::SerialQueue>("app.orvek.devserver.probe")),
      startedAt_(std::chrono::system_clock::now()),
      lastLogNotify_(distantPast),
      nextTrackAt_(distantPast),
      nextProbeAt_(distantPast) {}

// Every task of the runner holds it while it runs, so none is running now: at most the queue is finishing
// a handler that found the runner gone, and waiting for it here cannot wait on a callback.
DevServerRunner::~DevServerRunner() {
    // The watches live on the queue's thread: cancel them there, so that the queue can run dry.
    if (queue_->isCurrent()) {
        cancelSources();
    } else {
        queue_->sync([this] { cancelSources(); });
    }
    // A probe still running hands its answer to `queue_` (a handler that finds the runner gone), so the
    // probe queue goes first. Freed on its own thread, `queue_` runs out what was posted and then ends.
    probeQueue_.reset();
    queue_.reset();
}

void DevServerRunner::hostReleased() {
    StateCallback stateCallback;
    LogCallback logCallback;
    bool callUnderWay;
    {
        std::scoped_lock held(lock_);
        released_ = true;
        stateCallback = std::move(onStateChange_);
        logCallback = std::move(onLogAppend_);
        callUnderWay = callsUnderWay_ > 0;
    }
    // The callbacks go outside the lock: what they hold may be freed with them.
    stateCallback = nullptr;
    logCallback = nullptr;
    // A call into the host app under way may be waiting for this very thread; and on the queue itself there
    // is nothing to wait for.
    if (callUnderWay || queue_->isCurrent()) return;
    // Let the queue finish the item it is running, unless that item (a completion) calls the host app.
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            {
                std::scoped_lock held(self->lock_);
                self->releaseCaughtUp_ = true;
            }
            self->callsChanged_.notify_all();
        }
    });
    std::unique_lock held(lock_);
    callsChanged_.wait(held, [this] { return releaseCaughtUp_ || callsUnderWay_ > 0; });
}

void DevServerRunner::countCall() {
    {
        std::scoped_lock held(lock_);
        callsUnderWay_ += 1;
    }
    callsChanged_.notify_all();
}

void DevServerRunner::cancelSources() {
    tick_.reset();
    exitSource_.reset();
    readers_.clear();  // closes the pipes
}

// MARK: - Lock-guarded surface

DevServerState DevServerRunner::state() const {
    std::scoped_lock held(lock_);
    return state_;
}

std::optional<std::int32_t> DevServerRunner::pgid() const {
    std::scoped_lock held(lock_);
    return pgid_;
}

DevServerRunning::StateCallback DevServerRunner::onStateChange() const {
    std::scoped_lock held(lock_);
    return onStateChange_;
}

void DevServerRunner::setOnStateChange(StateCallback callback) {
    std::scoped_lock held(lock_);
    onStateChange_ = std::move(callback);
}

DevServerRunning::LogCallback DevServerRunner::onLogAppend() const {
    std::scoped_lock held(lock_);
    return onLogAppend_;
}

void DevServerRunner::setOnLogAppend(LogCallback callback) {
    std::scoped_lock held(lock_);
    onLogAppend_ = std::move(callback);
}

// MARK: - Public operations

void DevServerRunner::start() {
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        if (isResting(self->state())) self->spawn();
        self->announceIfNoTick();
    });
}

// A stop asked for is owed, even when the host app lets go of the runner before it began: the task holds
// the runner.
void DevServerRunner::stop(Completion completion) {
    queue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
        self->beginStop(false, std::move(completion));
        self->announceIfNoTick();
    });
}

void DevServerRunner::restart(Completion completion) {
    queue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
        if (isResting(self->state())) {
            self->spawn();
            self->announceIfNoTick();
            if (completion) {
                self->countCall();
                self->callOut(completion);
            }
            return;
        }
        self->beginStop(true, std::move(completion));
    });
}

// MARK: - Starting a run

void DevServerRunner::spawn() {
    {
        std::unique_lock held(lock_);
        // Nothing starts once the host app quits or has let go of the runner.
        if (quitting_ || released_) {
            bool wasStopping = state_ == DevServerState::stopping();
            held.unlock();
            if (wasStopping) setState(DevServerState::stopped());
            return;
        }
    }

    generation_ += 1;
    pending_.reset();
    sawCandidate_ = false;
    probeInFlight_ = false;
    nextProbeAt_ = distantPast;
    exitStatus_.reset();
    stopping_.reset();
    restartAfterStop_ = false;
    nextTrackAt_ = distantPast;
    {
        std::scoped_lock held(lock_);
        quitSnapshot_.clear();
        tracked_.clear();
    }

    const std::vector<std::string>& argv = launch_.argv;
    if (argv.empty() || !platform::isExecutableFile(argv[0])) {
        std::string name = argv.empty() ? "command" : lastPathComponent(argv[0]);
        note(name + " not found");
        setState(DevServerState::crashed(DevServerFailure::ToolMissing{name}));
        return;
    }

    startedAt_ = now_();
    auto spawned = ProcessGroup::spawn(launch_.argv, launch_.directory, launch_.environment);
    if (auto* failure = std::get_if<DevServerFailure>(&spawned)) {
        std::string text;
        if (const auto* failed = failure->as<DevServerFailure::SpawnFailed>()) text = failed->message;
        note("Could not start " + launch_.displayCommand + ": " + text);
        setState(DevServerState::crashed(*failure));
        return;
    }
    auto& child = std::get<ProcessGroup::Spawned>(spawned);

    pid_ = child.pid;
    leaderStart_ = child.startTime ? child.startTime : ProcessInspector::startTime(pid_);
    leaderReaped_ = false;
    bool quitArrived;
    {
        std::scoped_lock held(lock_);
        pgid_ = pid_;
        leader_.reset();
        if (leaderStart_) leader_ = ProcessIdentity{pid_, *leaderStart_};
        groupUnpinned_ = false;
        // A quit that came after the check above found no group to signal; this run must still stop.
        quitArrived = quitting_;
    }

    std::string folder = lastPathComponent(launch_.directory.string());
    if (launch_.phase == DevServerPhase::serve) {
        note("Started " + launch_.displayCommand + " in " + folder);
        setState(DevServerState::starting(startedAt_));
    } else {
        note("Installing with " + launch_.displayCommand + " in " + folder);
        setState(DevServerState::installing(startedAt_));
    }
    writeRecord(true);
    attachReader(std::move(child.stdout), Stream::out);
    attachReader(std::move(child.stderr), Stream::err);
    watchExit(generation_);
    startTick();

    if (quitArrived) beginStop(false, nullptr);
}

void DevServerRunner::setState(const DevServerState& state) {
    StateCallback callback;
    {
        std::scoped_lock held(lock_);
        if (state_ == state) return;
        state_ = state;
        if (!released_ && onStateChange_) {
            callback = onStateChange_;
            callsUnderWay_ += 1;
        }
    }
    // The callback may drop the host app's last handle; this task still holds the runner.
    if (callback) callOut(callback, state);
}

void DevServerRunner::writeRecord(bool first) {
    // Only during a run: once it has ended its record is gone and stays gone.
    if (!recordStore_ || !leaderStart_ || pid_ < 1) return;
    RunRecord record;
    record.spaceID = spaceKey_;
    record.pid = pid_;
    record.pgid = pid_;
    record.leaderStart = *leaderStart_;
    record.argv = launch_.argv;
    record.cwd = ProcessInspector::canonicalPath(launch_.directory.string());
    record.startedAt = std::chrono::duration<double>(startedAt_.time_since_epoch()).count();
    record.ownerPID = platform::currentProcessID();
    {
        std::scoped_lock held(lock_);
        record.members = tracked_;
    }
    try {
        // The run's first record replaces whatever an earlier run left; later ones (the family changed)
        // never replace the record of a newer run of the Space that started meanwhile.
        if (first) {
            recordStore_->write(record);
        } else {
            recordStore_->rewrite(record);
        }
    } catch (const std::exception& error) {
        platform::systemLog(std::string("orvek project: could not write the run record: ") + error.what());
    }
}

void DevServerRunner::note(const std::string& text) {
    log_->append(text, Stream::orvek);
    logDirty_ = true;
}

// Notes written while no tick runs (a start that failed, a stop of a resting runner) would otherwise wait
// for the next run to be announced.
void DevServerRunner::announceIfNoTick() {
    if (logDirty_ && !tick_) notifyLog();
}

// MARK: - Output

void DevServerRunner::attachReader(platform::UniqueFd fd, Stream stream) {
    if (!fd) return;
    std::uint64_t id = nextReaderID_++;
    auto source = std::make_unique<asio::posix::stream_descriptor>(queue_->context(), fd.release());
    readers_.emplace(id, Reader{stream, std::move(source), LineAssembler()});
    watchReader(id);
}

void DevServerRunner::watchReader(std::uint64_t id) {
    auto found = readers_.find(id);
    if (found == readers_.end()) return;
    found->second.source->async_wait(asio::posix::stream_descriptor::wait_read,
                                     [weak = weak_from_this(), id](const std::error_code& error) {
                                         if (error) return;  // cancelled: the reader is gone
                                         if (auto self = weak.lock()) self->onReadable(id);
                                     });
}

void DevServerRunner::onReadable(std::uint64_t id) {
    auto found = readers_.find(id);
    if (found == readers_.end()) return;
    switch (drain(found->second, DrainLimit::turn)) {
        case DrainResult::finished: closeReader(id); break;
        case DrainResult::later:
        // A pipe that still holds data waits behind the work already queued (the tick, a stop), so a child
        // that writes without pause cannot starve them.
        case DrainResult::more: watchReader(id); break;
    }
}

DevServerRunner::DrainResult DevServerRunner::drain(Reader& reader, DrainLimit limit) {
    char buffer[readChunk];
    std::size_t taken = 0;
    int fd = reader.source->native_handle();
    // A turn: masking is the costly step, so on a slow machine even the byte budget could hold the queue
    // too long. The last drain reads everything the pipe holds now, and one read more to see its end;
    // bytes written after it began are left to the pipe's watch, so a writer that never pauses cannot
    // hold it.
    bool timed = limit == DrainLimit::turn;
    std::size_t budget = timed ? drainBudget : platform::bytesHeld(fd).value_or(drainBudget) + 1;
    auto until = std::chrono::steady_clock::now() + drainTimeBudget;
    while (taken < budget && (!timed || std::chrono::steady_clock::now() < until)) {
        platform::PipeRead read = platform::readAvailable(fd, buffer, sizeof buffer);
        switch (read.kind) {
            case platform::PipeRead::Kind::data: {
                taken += read.count;
                Time t = now_();
                Stream stream = reader.stream;
                // receive() never touches readers_, so `reader` stays valid across it.
                for (const std::string& line : reader.assembler.feed(std::string_view(buffer, read.count),
                                                                     assemblerTime(t))) {
                    receive(line, stream);
                }
                break;
            }
            case platform::PipeRead::Kind::endOfFile: return DrainResult::finished;
            case platform::PipeRead::Kind::wouldBlock: return DrainResult::later;
            case platform::PipeRead::Kind::failed: return DrainResult::finished;
        }
    }
    return DrainResult::more;
}

void DevServerRunner::closeReader(std::uint64_t id) {
    auto found = readers_.find(id);
    if (found == readers_.end()) return;
    Reader reader = std::move(found->second);
    readers_.erase(found);
    if (std::optional<std::string> rest = reader.assembler.flush()) receive(*rest, reader.stream);
    // Destroying the source cancels its wait and closes the descriptor.
}

void DevServerRunner::receive(const std::string& line, Stream stream) {
    log_->append(line, stream);
    logDirty_ = true;
    if (launch_.phase != DevServerPhase::serve || stopping_) return;
    std::vector<PortCandidate> candidates = PortDetector::candidates(line);
    if (candidates.empty()) return;
    Time t = now_();
    for (const PortCandidate& candidate : candidates) {
        sawCandidate_ = true;
        if (!pending_) {
            DevServerState current = state();
            if (const auto* running = current.as<DevServerState::Running>();
                running && running->address == candidate.address) {
                continue;
            }
        }
        // Within half a second a "Local" line's address wins over others, and the first seen among equals.
        if (pending_ && secondsBetween(pending_->seenAt, t) < nonLocalProbeDelay &&
            (pending_->candidate.isLocalLine || !candidate.isLocalLine)) {
            continue;
        }
        pending_ = PendingCandidate{candidate, t};
        nextProbeAt_ = candidate.isLocalLine ? t : later(t, nonLocalProbeDelay);
    }
}

// MARK: - The tick

void DevServerRunner::startTick() {
    if (tick_) return;
    tick_ = std::make_unique<asio::steady_timer>(queue_->context());
    tickID_ += 1;
    tick_->expires_after(tickInterval);
    scheduleTick();
}

void DevServerRunner::scheduleTick() {
    tick_->async_wait([weak = weak_from_this(), id = tickID_](const std::error_code& error) {
        if (error) return;
        auto self = weak.lock();
        if (!self || !self->tick_ || self->tickID_ != id) return;  // this tick was cancelled
        self->onTick();
        if (!self->tick_ || self->tickID_ != id) return;
        // A fixed rate, without piling up missed firings after a long stall.
        auto next = self->tick_->expiry() + tickInterval;
        auto now = asio::steady_timer::clock_type::now();
        self->tick_->expires_at(next > now ? next : now + tickInterval);
        self->scheduleTick();
    });
}

void DevServerRunner::onTick() {
    Time t = now_();
    auto quiet = assemblerTime(t);
    for (Stream stream : {Stream::out, Stream::err}) {
        for (auto& [id, reader] : readers_) {
            if (reader.stream != stream) continue;
            if (std::optional<std::string> line = reader.assembler.flushIfQuiet(quiet)) receive(*line, stream);
        }
    }
    if (logDirty_ && secondsBetween(lastLogNotify_, t) >= logNotifyInterval) notifyLog();
    if (!leaderReaped_) reapLeader();
    if (!stopping_ && !leaderReaped_ && t >= nextTrackAt_) {
        nextTrackAt_ = later(t, trackInterval);
        track();
    }
    if (stopping_) advanceStop();
    if (launch_.phase == DevServerPhase::serve && !stopping_ && !leaderReaped_) detectAddress(t);
    stopTickIfIdle();
}

void DevServerRunner::stopTickIfIdle() {
    if (!isResting(state()) || !readers_.empty()) return;
    if (logDirty_) notifyLog();
    tick_.reset();
}

void DevServerRunner::notifyLog() {
    logDirty_ = false;
    lastLogNotify_ = now_();
    LogCallback callback;
    {
        std::scoped_lock held(lock_);
        if (!released_ && onLogAppend_) {
            callback = onLogAppend_;
            callsUnderWay_ += 1;
        }
    }
    if (callback) callOut(callback);
}

std::vector<ProcessIdentity> DevServerRunner::track() {
    std::vector<ProcessIdentity> old;
    {
        std::scoped_lock held(lock_);
        old = tracked_;
    }
    // The leader's tree only while there is an unreaped leader: pid 0 would name every process.
    bool leaderLives = !leaderReaped_ && pid_ > 0;
    std::vector<ProcessIdentity> family =
        ProcessInspector::family(leaderLives ? std::optional<std::int32_t>(pid_) : std::nullopt, old);
    {
        std::scoped_lock held(lock_);
        tracked_ = family;
    }
    if (!sameSet(old, family)) writeRecord(false);
    return family;
}

void DevServerRunner::watchExit(std::int64_t generation) {
    platform::UniqueFd pidfd = platform::openProcessFd(pid_);
    // Without a pidfd the tick still reaps the leader, only up to one tick later.
    if (!pidfd) return;
    exitSource_ = std::make_unique<asio::posix::stream_descriptor>(queue_->context(), pidfd.release());
    exitSource_->async_wait(asio::posix::stream_descriptor::wait_read,
                            [weak = weak_from_this(), generation](const std::error_code& error) {
                                if (error) return;
                                auto self = weak.lock();
                                if (!self || self->generation_ != generation) return;
                                self->reapLeader();
                                self->announceIfNoTick();
                            });
}

// MARK: - Address detection

void DevServerRunner::detectAddress(Time t) {
    DevServerState current = state();
    if (const auto* starting = current.as<DevServerState::Starting>();
        starting && secondsBetween(starting->since, t) >= launch_.addressTimeout) {
        double seconds = launch_.addressTimeout;
        std::string whole = std::isfinite(seconds) && std::fabs(seconds) < 9.0e15
                                ? std::to_string(static_cast<long long>(std::trunc(seconds)))
                                : std::to_string(seconds);
        note("No local address after " + whole + " seconds");
        setState(DevServerState::noAddress(t));
        current = state();
    }
    if (probeInFlight_ || t < nextProbeAt_) return;
    if (pending_) {
        if (secondsBetween(pending_->seenAt, t) > pendingCandidateLife) {
            pending_.reset();
            return;
        }
        runProbe(pending_->candidate.address.port, ProbeKind::printed, "", pending_->candidate);
        return;
    }
    if (current.as<DevServerState::Running>()) return;
    if (launch_.explicitPort) {
        runProbe(*launch_.explicitPort, ProbeKind::known, "127.0.0.1", std::nullopt);
    } else if (launch_.expectedPort && !sawCandidate_ &&
               secondsBetween(startedAt_, t) >= launch_.expectedPortProbeDelay) {
        runProbe(*launch_.expectedPort, ProbeKind::known, "localhost", std::nullopt);
    }
}

void DevServerRunner::runProbe(std::int64_t port, ProbeKind kind, std::string host,
                               std::optional<PortCandidate> candidate) {
    probeInFlight_ = true;
    nextProbeAt_ = later(now_(), probeSpacing);
    std::int64_t generation = generation_;
    platform::SerialQueue* queue = queue_.get();
    probeQueue_->async([weak = weak_from_this(), probe = probe_, queue, port, kind, host = std::move(host),
                        candidate = std::move(candidate), generation]() mutable {
        bool accepted = probe->isAccepting(port, probeTimeout);
        // The runner's destructor joins this queue before its own, so `queue` is still there.
        queue->async([weak, accepted, kind, host = std::move(host), port, candidate = std::move(candidate),
                      generation] {
            auto self = weak.lock();
            if (!self || self->generation_ != generation) return;
            self->probeInFlight_ = false;
            if (self->stopping_ || self->leaderReaped_) return;
            self->finishProbe(accepted, kind, host, port, candidate);
        });
    });
}

void DevServerRunner::finishProbe(bool accepted, ProbeKind kind, const std::string& host, std::int64_t port,
                                  const std::optional<PortCandidate>& candidate) {
    if (!accepted) return;
    if (kind == ProbeKind::printed) {
        if (!pending_ || !candidate || !(pending_->candidate == *candidate)) return;
        DevServerAddress address = pending_->candidate.address;
        pending_.reset();
        confirm(address);
        return;
    }
    if (pending_ || state().as<DevServerState::Running>()) return;
    if (!sawCandidate_) note("orvek: no address printed; found one on port " + std::to_string(port));
    confirm(DevServerAddress::fromParts(host, port, "/", "http"));
}

void DevServerRunner::confirm(const DevServerAddress& address) {
    DevServerState current = state();
    bool eligible = current.as<DevServerState::Starting>() || current.as<DevServerState::Running>() ||
                    current.as<DevServerState::NoAddress>();
    if (!eligible) return;
    setState(DevServerState::running(address));  // an equal running state changes nothing
}

// MARK: - Signals

namespace {

// The leader of a run that is not reaped yet, as a process identity: its pid cannot pass to another
// process before the reap, so a start time read now is its own when none was read at the start.
std::optional<ProcessIdentity> unreapedLeader(std::int32_t pid, std::optional<double> start) {
    if (pid < 2) return std::nullopt;
    if (!start) start = ProcessInspector::startTime(pid);
    if (!start) return std::nullopt;
    return ProcessIdentity{pid, *start};
}

}  // namespace

// Signals the group and the stop's snapshot, which then holds what the family had forked besides.
void DevServerRunner::signalFamily(int signal) {
    std::optional<std::int32_t> group;
    if (ProcessFamily::groupIsTheRuns(pid_, !leaderReaped_, stopping_->snapshot)) group = pid_;
    std::optional<ProcessIdentity> leader;
    if (!leaderReaped_) leader = unreapedLeader(pid_, leaderStart_);
    remember(ProcessFamily::signal(signal, group, leader, stopping_->snapshot));
}

void DevServerRunner::remember(const std::vector<ProcessIdentity>& found) {
    {
        std::scoped_lock held(lock_);
        for (const ProcessIdentity& identity : found) {
            if (!contains(tracked_, identity)) tracked_.push_back(identity);
        }
    }
    if (stopping_) {
        for (const ProcessIdentity& identity : found) {
            if (!contains(stopping_->snapshot, identity)) stopping_->snapshot.push_back(identity);
        }
    }
}

// While the exited leader is still a zombie its group id cannot be reused, so every living member of
// that group is one of ours: remember them before reaping, or they could not be told apart later.
void DevServerRunner::adoptGroupMembers() {
    if (pid_ < 2) return;
    std::vector<ProcessIdentity> found;
    for (std::int32_t member : ProcessInspector::groupMembers(pid_)) {
        if (member == pid_ || member < 2) continue;
        if (std::optional<double> start = ProcessInspector::startTime(member)) {
            ProcessIdentity identity{member, *start};
            if (identity.isSameProcessAlive()) found.push_back(identity);
        }
    }
    remember(found);
}

// MARK: - Stopping

void DevServerRunner::beginStop(bool restart, Completion completion) {
    stopWaiters_.push_back(std::move(completion));
    bool quitting;
    {
        std::scoped_lock held(lock_);
        quitting = quitting_;
    }
    restartAfterStop_ = restart && !quitting;

    if (stopping_) {
        if (!stopping_->requested) {
            stopping_->requested = true;
            setState(DevServerState::stopping());
        }
        return;
    }
    if (isResting(state()) || pid_ < 1) {
        finishStop(true);
        return;
    }

    std::vector<ProcessIdentity> snapshot = track();
    {
        std::scoped_lock held(lock_);
        for (const ProcessIdentity& identity : quitSnapshot_) {
            if (!contains(snapshot, identity)) snapshot.push_back(identity);
        }
    }
    stopping_ = StopProcedure{true, snapshot, later(now_(), launch_.stopGrace), false, std::nullopt};
    keepAlive_ = shared_from_this();
    setState(DevServerState::stopping());
    signalFamily(SIGTERM);
    startTick();
    advanceStop();
}

// Collects the leader's status when it has ended; true once it is reaped (or cannot be).
bool DevServerRunner::tryReap() {
    if (leaderReaped_) return true;
    if (pid_ < 1) return false;
    bool exited = !exitSource_ ||
                  platform::waitReadable(exitSource_->native_handle(), platform::Deadline(platform::Deadline::Clock::now())) ==
                      platform::WaitResult::ready;
    if (!exited) return false;
    adoptGroupMembers();
    platform::ReapResult result;
    {
        std::scoped_lock held(lock_);
        // A quit signalling the family on another thread holds the leader unreaped, so that neither its
        // pid nor its group id passes to a stranger under that quit's signals; the tick tries again.
        if (leaderPins_ > 0) return false;
        result = platform::reapChild(pid_);
        if (result.kind == platform::ReapResult::Kind::running) return false;
        groupUnpinned_ = true;
    }
    if (result.kind == platform::ReapResult::Kind::reaped && !exitStatus_) exitStatus_ = result.status;
    leaderReaped_ = true;
    return true;
}

void DevServerRunner::reapLeader() {
    if (leaderReaped_ || pid_ < 1) return;
    if (!tryReap()) return;
    if (!stopping_) {
        // The command ended by itself: clean up what it left behind before judging the run.
        std::vector<ProcessIdentity> snapshot = track();
        stopping_ = StopProcedure{false, snapshot, later(now_(), launch_.exitCleanupGrace), false, std::nullopt};
        keepAlive_ = shared_from_this();
        signalFamily(SIGTERM);
        startTick();
    }
    advanceStop();
}

void DevServerRunner::advanceStop() {
    if (!stopping_) return;
    tryReap();
    if (leaderReaped_) {
        bool groupGone =
            !ProcessFamily::groupIsTheRuns(pid_, false, stopping_->snapshot) || !ProcessGroup::isGroupAlive(pid_);
        bool snapshotGone = std::none_of(stopping_->snapshot.begin(), stopping_->snapshot.end(),
                                         [](const ProcessIdentity& identity) { return identity.isSameProcessAlive(); });
        if (groupGone && snapshotGone) {
            finishStop(stopping_->requested);
            return;
        }
    }
    Time t = now_();
    if (stopping_->killed) {
        if (stopping_->killDeadline && t >= *stopping_->killDeadline) finishStop(stopping_->requested);
        return;
    }
    if (t < stopping_->deadline) return;
    stopping_->killed = true;
    stopping_->killDeadline = later(t, killWait);
    signalFamily(SIGKILL);
    if (!leaderReaped_ && exitSource_) {
        // SIGKILL cannot be caught, but a leader stuck in the kernel may take its time: wait a little
        // here and leave the rest to the tick, so the queue is never held for long.
        platform::waitReadable(exitSource_->native_handle(), platform::Deadline::after(killReapWait));
        tryReap();
    }
}

void DevServerRunner::finishStop(bool requested) {
    if (!leaderReaped_ && pid_ > 0 && !tryReap()) {
        // The leader outlived the wait after SIGKILL (held up in the kernel): it is collected once it
        // ends, and the runner asks nothing more about it. A quit that holds it unreaped hands it over.
        bool held;
        {
            std::scoped_lock locked(lock_);
            groupUnpinned_ = true;
            held = leaderPins_ > 0;
            if (held) reapOwed_ = pid_;
        }
        if (!held) platform::reapInBackground(pid_);
        leaderReaped_ = true;
    }
    std::optional<std::int32_t> status = exitStatus_;
    stopping_.reset();
    // The task that called this holds the runner, so dropping the hold here frees nothing before it ends.
    keepAlive_.reset();
    bool quitting;
    {
        std::scoped_lock held(lock_);
        pgid_.reset();
        leader_.reset();
        quitSnapshot_.clear();
        tracked_.clear();
        quitting = quitting_;
    }
    // Only this run's record: the Space may already have a newer run with a record of its own.
    if (pid_ > 0 && leaderStart_ && recordStore_) recordStore_->deleteRun(spaceKey_, ProcessIdentity{pid_, *leaderStart_});
    exitSource_.reset();

    // The last output reaches the log before the run is judged. A pipe still held by a survivor stays
    // attached and keeps feeding the log.
    std::vector<std::uint64_t> ids;
    for (const auto& [id, reader] : readers_) ids.push_back(id);
    for (std::uint64_t id : ids) {
        auto found = readers_.find(id);
        if (found == readers_.end()) continue;
        if (drain(found->second, DrainLimit::held) == DrainResult::finished) closeReader(id);
    }

    std::vector<Completion> waiters = std::move(stopWaiters_);
    stopWaiters_.clear();
    bool restart = std::exchange(restartAfterStop_, false);

    if (requested) {
        note(launch_.phase == DevServerPhase::serve ? "Stopped" : "Install stopped");
        if (restart && !quitting) {
            spawn();
        } else {
            setState(DevServerState::stopped());
        }
    } else {
        setState(outcome(status));
    }
    if (pid_ < 1 || !state().isActive()) pid_ = 0;
    announceIfNoTick();
    for (Completion& waiter : waiters) {
        if (!waiter) continue;
        countCall();
        callOut(waiter);
    }
}

DevServerState DevServerRunner::outcome(std::optional<std::int32_t> status) {
    std::vector<std::string> tail;
    for (const DevServerLogLine& line : log_->lines(std::nullopt, 60).lines) {
        if (line.stream != Stream::orvek) tail.push_back(line.text);
    }
    if (tail.size() > 20) tail.erase(tail.begin(), tail.end() - 20);
    DevServerPhase phase = launch_.phase;

    auto exited = [&](std::int32_t code) {
        note("Exit code " + std::to_string(code));
        return DevServerState::crashed(DevServerFailure::Exited{phase, code, tail});
    };
    if (!status) return exited(-1);
    if (std::optional<std::int32_t> signal = ProcessGroup::terminatingSignal(*status)) {
        note("Ended by signal " + std::to_string(*signal));
        return DevServerState::crashed(DevServerFailure::Signalled{phase, *signal, tail});
    }
    std::optional<std::int32_t> code = ProcessGroup::exitCode(*status);
    if (!code) return exited(-1);  // a stopped process
    if (phase == DevServerPhase::install && *code == 0) {
        note("Install finished");
        return DevServerState::idle();
    }
    return exited(*code);
}

// MARK: - Quitting

void DevServerRunner::unpinLeader() {
    std::optional<std::int32_t> owed;
    {
        std::scoped_lock held(lock_);
        if (--leaderPins_ == 0) owed = std::exchange(reapOwed_, std::nullopt);
    }
    if (owed) platform::reapInBackground(*owed);
}

void DevServerRunner::signalStopForQuit() {
    std::optional<std::int32_t> group;
    std::optional<ProcessIdentity> leader;
    std::vector<ProcessIdentity> known;
    bool pinned = false;
    {
        std::scoped_lock held(lock_);
        quitting_ = true;
        group = pgid_;
        known = tracked_;
        if (group && !groupUnpinned_) {
            pinned = true;
            leaderPins_ += 1;
            leader = leader_;
        }
    }
    if (!group) return;
    LeaderPin pin{pinned ? this : nullptr};
    // Once the leader is reaped its pid may be reused, so only the processes seen before count.
    if (pinned && !leader) leader = unreapedLeader(*group, std::nullopt);
    std::vector<ProcessIdentity> family = ProcessFamily::signal(
        SIGTERM, ProcessFamily::groupIsTheRuns(*group, pinned, known) ? group : std::nullopt, leader, known);
    {
        std::scoped_lock held(lock_);
        quitSnapshot_ = family;
    }
    queue_->async([self = shared_from_this()] {
        self->beginStop(false, nullptr);
        self->announceIfNoTick();
    });
}

void DevServerRunner::killNow() {
    std::optional<std::int32_t> group;
    std::optional<ProcessIdentity> recorded;
    std::vector<ProcessIdentity> known;
    bool pinned = false;
    {
        std::scoped_lock held(lock_);
        quitting_ = true;
        group = pgid_;
        recorded = leader_;
        for (const ProcessIdentity& identity : tracked_) {
            if (!contains(quitSnapshot_, identity)) known.push_back(identity);
        }
        known.insert(known.end(), quitSnapshot_.begin(), quitSnapshot_.end());
        if (group && !groupUnpinned_) {
            pinned = true;
            leaderPins_ += 1;
        }
    }
    if (!group) return;
    LeaderPin pin{pinned ? this : nullptr};
    // What the runner saw so far may miss what the leader started since its last look (a background process
    // in a session of its own is in no group of ours), so the family is read afresh, from the leader while
    // it is not reaped, and held still before the group's SIGKILL, which would hand the leader's children to
    // another parent. Once the leader is reaped its pid may be reused, so only the processes seen before
    // count.
    std::optional<ProcessIdentity> leader;
    if (pinned) leader = recorded ? recorded : unreapedLeader(*group, std::nullopt);
    ProcessFamily::signal(SIGKILL, ProcessFamily::groupIsTheRuns(*group, pinned, known) ? group : std::nullopt, leader,
                          known);
    if (recordStore_ && recorded) recordStore_->deleteRun(spaceKey_, *recorded);
}

}  // namespace orvek::project
