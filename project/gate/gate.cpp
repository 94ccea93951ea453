/*
 * Stands between an agent on standard input and a child process with the browser tools, and has a
 * host app decide on tool calls before the child sees them. The main thread reads lines, queues
 * tool calls as jobs and forwards other messages. One worker takes the jobs in order, asks for a
 * tab first where one is needed, and writes allowed calls to the child. Reader threads come back
 * in when responses arrive, to report finished calls and collect notes. State shared between
 * threads has a lock per group, and the functions here do not hold two of these locks at once.
 */
#include "project/gate/gate.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/line_loop.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"
#include "project/gate/gate_output.hpp"
#include "project/ipc/project_ipc_client.hpp"

namespace orvek::project {
namespace {

using GateOutput::emit;
using GateOutput::log;
using platform::Json;

// Used when the host app's reply refuses without a readable "message" of its own.
constexpr std::string_view defaultRefusal = "orvek did not allow this browser action. Nothing was done.";

// A reply member of another type than expected counts as absent.
const std::string* stringMember(const Json& reply, std::string_view name) {
    const Json* member = platform::jsonMember(reply, name);
    return member ? platform::jsonString(*member) : nullptr;
}

std::optional<bool> boolMember(const Json& reply, std::string_view name) {
    const Json* member = platform::jsonMember(reply, name);
    return member ? platform::jsonBool(*member) : std::nullopt;
}

// The list counts as a whole: a single entry that is not a string makes the result empty, so ["a",
// 1] gives no notes rather than "a".
std::vector<std::string> notesMember(const Json& reply) {
    const Json* member = platform::jsonMember(reply, "notes");
    if (member == nullptr || !member->is_array()) return {};
    std::vector<std::string> notes;
    for (const Json& note : *member) {
        const std::string* text = platform::jsonString(note);
        if (text == nullptr) return {};
        notes.push_back(*text);
    }
    return notes;
}

// Removes the variable as well as reading it. An absent variable and one of nothing but whitespace
// both give an empty string, which the constructor treats as not set.
std::string takeVariable(std::map<std::string, std::string>& environment, std::string_view name) {
    auto found = environment.find(std::string(name));
    if (found == environment.end()) return {};
    std::string value(platform::trimWhitespace(found->second));
    environment.erase(found);
    return value;
}

}  // namespace

// The three variables are taken out of `environment_` before a child is started from it, so the
// child does not inherit the socket path, the token or the nonce from there.
Gate::Gate(std::vector<std::string> command, std::map<std::string, std::string> environment, GateTimings timings)
    : command_(std::move(command)), environment_(std::move(environment)), timings_(timings) {
    std::string socketPath = takeVariable(environment_, GateProxy::socketVariable);
    std::string token = takeVariable(environment_, GateProxy::tokenVariable);
    attachNonce_ = takeVariable(environment_, GateProxy::attachVariable);
    // Without a nonce there is no tab to wait for: `handle` skips `attach`, no switch happens and
    // the first child stays for the whole run.
    attached_ = attachNonce_.empty();
    // Both values are needed. With either one missing both clients stay null, and `handle` refuses
    // tool calls while other messages still pass. Two clients let a reader thread report a
    // finished call while the worker waits for a decision on `checkClient_`, which the worker
    // alone uses.
    if (!socketPath.empty() && !token.empty()) {
        checkClient_ = std::make_unique<ProjectIPCClient>(socketPath, token);
        doneClient_ = std::make_unique<ProjectIPCClient>(socketPath, token);
    }
}

// MARK: main thread

void Gate::run() {
    auto started = TarvelLink::start(*this, command_, environment_, std::nullopt);
    if (auto* error = std::get_if<std::string>(&started)) {
        log("could not start the browser tools (" + *error + ")");
        GateOutput::terminate(127);
    }
    {
        std::scoped_lock lock(linkLock_);
        link_ = std::get<std::shared_ptr<TarvelLink>>(std::move(started));
    }
    std::string note = "started; gate ";
    note += checkClient_ ? "on" : "unavailable: every tool call is refused";
    if (!attachNonce_.empty()) note += ", no tab yet";
    log(note);

    // Started after `link_` is set, because the worker uses the link without a null check. It is
    // detached since it ends with the process, in `GateOutput::terminate`.
    std::thread([this] { work(); }).detach();

    std::string rest = platform::readLines(
        STDIN_FILENO,
        [this](std::string_view line) {
            relayAgentLine(line);
            return true;
        },
        {.pollBeforeSleeping = true});
    // A last line without its newline still counts as a line.
    if (!rest.empty()) relayAgentLine(rest);
    endOfInput();
    // The worker ends the process once the queue is done and the child has exited, so this thread
    // just waits and `run` does not return.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}

void Gate::relayAgentLine(std::string_view raw) {
    // Declared outside the branch because `text` may point into it until the end of the function.
    std::string repaired;
    std::string_view text = raw;
    if (!platform::isValidUTF8(raw)) {
        repaired = platform::repairUTF8(raw);
        text = repaired;
    }
    auto verdict = GateProxy::inspect(text);
    if (auto* batch = std::get_if<GateProxy::RefuseBatch>(&verdict)) {
        emit(GateProxy::batchRefusal(batch->ids, text));
    } else if (std::holds_alternative<GateProxy::Drop>(verdict)) {
        log("dropped a message that is not one readable JSON-RPC message");
    } else if (auto* call = std::get_if<GateProxy::ToolCall>(&verdict)) {
        {
            // The id is recorded before the job is queued. The other way round, the worker could
            // finish the call and erase its id first, and the late insert would leave an id behind
            // that swallows later cancellations.
            std::scoped_lock lock(heldLock_);
            heldCalls_.insert(call->idKey);
        }
        {
            std::scoped_lock lock(jobsLock_);
            jobs_.push_back(Job{std::move(*call)});
        }
        jobsReady_.notify_one();
    } else {
        forward(std::move(std::get<GateProxy::Forward>(verdict).line));
    }
}

void Gate::forward(std::string line) {
    using Kind = GateProxy::Forwarded::Kind;
    // Three cases are settled in turn: a cancellation of a call still held here is kept back, a
    // ping during a wait is answered here, and what remains is recorded and sent, or held for the
    // new child, under `linkLock_`.
    auto kind = GateProxy::forwarded(line);

    // Example: call 7 is queued and its cancellation arrives. The line is stored under 7 and not
    // forwarded; `handle` then finds it and returns false without a reply, and `work` erases 7
    // from both collections.
    if (kind.kind == Kind::cancelled) {
        std::scoped_lock lock(heldLock_);
        if (heldCalls_.contains(kind.idKey)) {
            // The child has not seen that call; the worker drops it, or passes this on if it has just
            // written the call.
            cancelledCalls_[kind.idKey] = line;
            return;
        }
    }
    // While the worker waits for the host app, or a tab switch is under way (looked at below), the gate
    // answers pings itself.
    if (kind.kind == Kind::ping) {
        bool waiting;
        {
            std::scoped_lock lock(heldLock_);
            waiting = waitingForOrvek_;
        }
        if (waiting) {
            emit(GateProxy::pingReply(kind.idKey, line));
            return;
        }
    }

    // Recording a line and sending or holding it back happen in one critical section, so a tab switch
    // that starts in between can neither miss the line nor send it twice.
    bool answerPing;
    {
        std::scoped_lock lock(linkLock_);
        // Looked at here rather than before, so that a switch starting meanwhile cannot take the ping
        // into its backlog, which a failed switch throws away.
        answerPing = swapping_ && kind.kind == Kind::ping;
        if (!answerPing) {
            // Recording is needed only where a later switch must bring a new child up to date,
            // which takes a nonce.
            bool attachMode = !attachNonce_.empty();
            if (attachMode) {
                switch (kind.kind) {
                    case Kind::request: openRequests_[kind.idKey] = line; break;
                    case Kind::initialized: savedInitialized_ = line; break;
                    case Kind::initialize: savedInitialize_ = std::make_pair(kind.idKey, line); break;
                    // A cancelled request needs no answer, so no later child gets it again.
                    case Kind::cancelled: openRequests_.erase(kind.idKey); break;
                    case Kind::ping: case Kind::other: break;
                }
            }
            if (!swapping_) {
                link_->write(std::move(line));
            } else if (!(attachMode && kind.kind == Kind::request)) {
                // Requests go to the new child from the open requests.
                swapBacklog_.push_back(std::move(line));
            }
        }
    }
    if (answerPing) emit(GateProxy::pingReply(kind.idKey, line));
}

void Gate::endOfInput() {
    {
        std::scoped_lock lock(jobsLock_);
        // A job without a call marks the end. It is queued behind the calls already read, so those
        // are still decided and sent before the worker closes the child's input.
        jobs_.push_back(Job{std::nullopt});
    }
    jobsReady_.notify_one();
    bool waiting;
    {
        std::scoped_lock lock(heldLock_);
        waiting = waitingForOrvek_;
    }
    // Lets the child end while the worker still waits for the host app.
    if (waiting) currentLink()->closeInput();
}

std::shared_ptr<TarvelLink> Gate::currentLink() {
    std::scoped_lock lock(linkLock_);
    return link_;
}

// MARK: worker thread

void Gate::work() {
    // Jobs run one at a time in the order they were read: a second tool call waits until the first
    // has been sent, refused or dropped.
    for (;;) {
        Job job;
        {
            std::unique_lock lock(jobsLock_);
            jobsReady_.wait(lock, [&] { return !jobs_.empty(); });
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        if (job.call) {
            // True means the call was written to the child, and `handle` has then already cleared
            // the id itself. After false the id is cleared here, together with a cancellation that
            // came in meanwhile.
            bool released = handle(*job.call);
            if (!released) {
                std::scoped_lock lock(heldLock_);
                heldCalls_.erase(job.call->idKey);
                cancelledCalls_.erase(job.call->idKey);
            }
            continue;
        }
        auto link = currentLink();
        // The order matters: closing the input tells the child that no more is coming, its exit
        // gives the status to end with, and the bounded wait lets its last output through before
        // the process ends. Without a known termination the status is 0.
        link->closeInput();
        auto termination = link->waitForExit();
        link->waitOutputDone(timings_.outputWait);
        GateOutput::terminate(termination ? termination->value : 0);
    }
}

bool Gate::isCancelled(const std::string& key) {
    std::scoped_lock lock(heldLock_);
    return cancelledCalls_.contains(key);
}

void Gate::setWaiting(bool waiting) {
    std::scoped_lock lock(heldLock_);
    waitingForOrvek_ = waiting;
}

void Gate::refuse(const GateProxy::ToolCall& call, std::string_view message) {
    emit(GateProxy::refusal(call.idKey, message, call.line));
}

// Returns true only after writing the call to the child. False covers a refusal, which is
// answered, and a cancellation, which is dropped without an answer. A cancellation can arrive
// during either wait for the host app, so it is looked for again after each one.
bool Gate::handle(const GateProxy::ToolCall& call) {
    const std::string& key = call.idKey;
    if (isCancelled(key)) return false;
    if (!checkClient_) {
        refuse(call, GateProxy::unreachableMessage);
        return false;
    }

    // The tab is asked for at the first tool call, not at start-up. `attached_` and `attachNotes_`
    // are used by the worker alone once it runs, so they need no lock.
    if (!attached_) {
        setWaiting(true);
        auto refusalText = attach(call);
        setWaiting(false);
        if (refusalText) {
            if (!isCancelled(key)) refuse(call, *refusalText);
            return false;
        }
    }
    if (isCancelled(key)) return false;

    // A new id for each check. The same id goes into "gate_done" later, which is how the host app
    // can match the two.
    std::string callID = platform::makeUUID();
    setWaiting(true);
    Json reply;
    try {
        reply = checkClient_->call("gate_check", GateProxy::gateParams(call, callID), timings_.decisionTimeout);
    } catch (const std::exception& error) {
        log("gate check failed; call refused (" + std::string(error.what()) + ")");
        refuse(call, GateProxy::unreachableMessage);
        setWaiting(false);
        return false;
    }

    // Only a boolean true lets the call through: a missing "allow" gives none, which is unequal to
    // true, and so is refused like false.
    if (boolMember(reply, "allow") != true) {
        const std::string* message = stringMember(reply, "message");
        refuse(call, message ? std::string_view(*message) : defaultRefusal);
        setWaiting(false);
        return false;
    }

    bool track = boolMember(reply, "track").value_or(false);
    // Allowed but cancelled during the wait: the child does not get the call, so no response will
    // trigger the report. A tracked call is therefore reported as done here.
    if (isCancelled(key)) {
        if (track) sendDone(callID, timings_.quickDone);
        setWaiting(false);
        return false;
    }
    {
        // Filled in before the call is written, because the child may answer at once and
        // `finishedNotes` on a reader thread must already find these entries.
        std::scoped_lock lock(trackedLock_);
        if (track) tracked_[key] = callID;
        // The notes from attaching go out with the first call sent afterwards; the exchange
        // empties them so that later calls do not repeat them.
        if (!attachNotes_.empty()) resultNotes_[key] = std::exchange(attachNotes_, {});
    }
    {
        std::scoped_lock lock(linkLock_);
        link_->write(call.line);
    }
    // The call is on its way: from here on a cancellation is the child's business. One that came in since
    // the check above was held back here, so it follows the call instead of being lost.
    std::optional<std::string> lateCancellation;
    {
        // The id is erased only after the write. Once it is gone, `forward` sends a cancellation
        // straight to the child, where it would otherwise arrive ahead of its call.
        std::scoped_lock lock(heldLock_);
        heldCalls_.erase(key);
        if (auto found = cancelledCalls_.find(key); found != cancelledCalls_.end()) {
            lateCancellation = std::move(found->second);
            cancelledCalls_.erase(found);
        }
        waitingForOrvek_ = false;
    }
    if (lateCancellation) {
        std::scoped_lock lock(linkLock_);
        link_->write(std::move(*lateCancellation));
    }
    return true;
}

// Returns none on success, otherwise the text to refuse the call with. `attached_` stays false
// after a failure, so the next tool call asks again.
std::optional<std::string> Gate::attach(const GateProxy::ToolCall&) {
    Json reply;
    try {
        reply = checkClient_->call("gate_attach", Json{{"session", attachNonce_}}, timings_.decisionTimeout);
    } catch (const std::exception& error) {
        log("no answer about the tab; call refused (" + std::string(error.what()) + ")");
        return std::string(GateProxy::unreachableMessage);
    }
    const std::string* endpoint = stringMember(reply, "endpoint");
    const std::string* target = stringMember(reply, "target");
    if (boolMember(reply, "attached") == true && endpoint && target) {
        if (swapTarvel(*endpoint, *target)) {
            attached_ = true;
            attachNotes_ = notesMember(reply);
            return std::nullopt;
        }
        log("the browser tools did not start for the tab; call refused");
        return std::string(GateProxy::startFailedMessage);
    }
    const std::string* message = stringMember(reply, "message");
    return std::string(message ? std::string_view(*message) : defaultRefusal);
}

// Ends the child in steps: closed input, then SIGTERM, then SIGKILL, with up to `retireWait` after
// each. A child that exits early cuts this short; a stubborn one takes about three such waits.
void Gate::retire(TarvelLink& old) {
    old.retire();
    old.closeInput();
    if (old.hasExited(timings_.retireWait)) return;
    old.sendSignal(SIGTERM);
    if (old.hasExited(timings_.retireWait)) return;
    old.sendSignal(SIGKILL);
    old.hasExited(timings_.retireWait);
}

bool Gate::swapTarvel(const std::string& endpoint, const std::string& target) {
    std::shared_ptr<TarvelLink> old;
    std::optional<std::pair<std::string, std::string>> initialize;
    std::optional<std::string> initialized;
    {
        // Setting the flag and copying the handshake lines together decides where each line goes:
        // one recorded earlier is in the copies and replayed below, one that comes later lands in
        // the backlog. None is sent twice.
        std::scoped_lock lock(linkLock_);
        swapping_ = true;
        old = link_;
        initialize = savedInitialize_;
        initialized = savedInitialized_;
    }
    retire(*old);

    // A copy, so that a further attempt starts again from the environment without the tab's
    // values.
    auto environment = environment_;
    environment[std::string(GateProxy::endpointVariable)] = endpoint;
    environment[std::string(GateProxy::targetVariable)] = target;

    // With a recorded initialize the switch succeeds once the new child has answered its replay
    // and still runs. With none recorded, a successful start is enough.
    bool result = false;
    auto started = TarvelLink::start(*this, command_, environment,
                                     initialize ? std::optional(initialize->first) : std::nullopt);
    if (auto* error = std::get_if<std::string>(&started)) {
        log("could not start the browser tools (" + *error + ")");
    } else {
        auto fresh = std::get<std::shared_ptr<TarvelLink>>(std::move(started));
        {
            std::scoped_lock lock(linkLock_);
            retiredLinks_.push_back(std::move(link_));
            link_ = fresh;
        }
        // While swapping_ holds the main thread's lines back, only this thread writes to the new child.
        if (initialize) {
            fresh->write(initialize->second);
            fresh->waitReplayDone(timings_.replayTimeout);
            // A child that answers after the time limit still has that answer taken by its reader.
            result = fresh->isReadyAndRunning();
        } else {
            result = true;
        }
        if (result && initialized) fresh->write(*initialized);
    }

    // Clearing the flag and sending the held lines share one critical section, so the main thread
    // cannot slip a newer line in front. Open requests go first, including those the old child had
    // received but not answered, then the backlog.
    std::scoped_lock lock(linkLock_);
    swapping_ = false;
    std::vector<std::string> lines;
    lines.reserve(openRequests_.size() + swapBacklog_.size());
    for (const auto& [key, line] : openRequests_) lines.push_back(line);
    for (std::string& line : swapBacklog_) lines.push_back(std::move(line));
    swapBacklog_.clear();
    // After a failure the backlog is gone; the open requests stay for the next switch.
    if (result) {
        for (std::string& line : lines) link_->write(std::move(line));
    }
    return result;
}

std::optional<Json> Gate::sendDone(const std::string& callID, double timeout) {
    if (!doneClient_) return std::nullopt;
    // Held across the call, so reports from several threads go out one after another, and a caller
    // may wait for someone else's report before its own `timeout` starts.
    std::scoped_lock lock(doneLock_);
    try {
        return doneClient_->call("gate_done", Json{{"call", callID}}, timeout);
    } catch (const std::exception& error) {
        // The response goes on without the host app's notes.
        log("could not report a finished call (" + std::string(error.what()) + ")");
        return std::nullopt;
    }
}

// MARK: reader threads

std::vector<std::string> Gate::finishedNotes(const std::string& key) {
    {
        // An answered request must not be sent again to a later child.
        std::scoped_lock lock(linkLock_);
        openRequests_.erase(key);
    }
    std::optional<std::string> callID;
    std::vector<std::string> notes;
    {
        std::scoped_lock lock(trackedLock_);
        // Taking the entry out under the lock means that a call is reported either here or in
        // `reportUnanswered`, not in both.
        if (auto found = tracked_.find(key); found != tracked_.end()) {
            callID = std::move(found->second);
            tracked_.erase(found);
        }
        if (auto found = resultNotes_.find(key); found != resultNotes_.end()) {
            notes = std::move(found->second);
            resultNotes_.erase(found);
        }
    }
    // Done after `trackedLock_` is released, since the host app may take up to `decisionTimeout`
    // and the worker needs that lock to send its next call. The notes from attaching come before
    // the ones in this reply.
    if (callID) {
        if (auto reply = sendDone(*callID, timings_.decisionTimeout)) {
            auto more = notesMember(*reply);
            notes.insert(notes.end(), more.begin(), more.end());
        }
    }
    return notes;
}

std::string Gate::finished(const std::string& key, std::string_view line) {
    return GateProxy::addingNotes(finishedNotes(key), line);
}

void Gate::reportUnanswered() {
    // Reports the tracked calls that got no response. The swap empties the shared map at once, so
    // the lock is not held during the reports. No response is waiting for notes here, hence the
    // `quickDone` limit and the ignored replies.
    std::map<std::string, std::string> unanswered;
    {
        std::scoped_lock lock(trackedLock_);
        unanswered.swap(tracked_);
    }
    for (const auto& [key, callID] : unanswered) sendDone(callID, timings_.quickDone);
}

}  // namespace orvek::project
