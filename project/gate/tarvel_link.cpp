#include "project/gate/tarvel_link.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/command_lookup.hpp"
#include "platform/line_loop.hpp"
#include "platform/pipe_capacity.hpp"
#include "platform/text.hpp"
#include "platform/unix_socket.hpp"
#include "platform/write_all.hpp"
#include "project/gate/gate.hpp"
#include "project/gate/gate_output.hpp"
#include "project/gate/gate_proxy.hpp"

namespace orvek::project {
namespace {

constexpr std::string_view closedInputMessage = "browser tools closed their input";

// Writes every byte, waiting for room in the pipe as long as it takes.
bool writeBlocking(int fd, std::string_view bytes) { return platform::writeAll(fd, bytes) == 0; }

}  // namespace

void GateSignal::set() {
    {
        std::scoped_lock lock(lock_);
        set_ = true;
    }
    changed_.notify_all();
}

bool GateSignal::waitFor(double seconds) {
    std::unique_lock lock(lock_);
    auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    return changed_.wait_for(lock, limit, [&] { return set_; });
}

std::string resolveCommand(const std::string& command, const std::map<std::string, std::string>& environment) {
    const auto path = environment.find("PATH");
    return platform::resolveCommand(command, path == environment.end() ? std::string_view() : path->second);
}

TarvelLink::TarvelLink(Gate& gate, std::unique_ptr<platform::SpawnedProcess> process,
                       std::optional<std::string> replayKey)
    : gate_(gate), process_(std::move(process)), isReady_(!replayKey), replayKey_(std::move(replayKey)) {}

std::variant<std::shared_ptr<TarvelLink>, std::string> TarvelLink::start(
    Gate& gate, const std::vector<std::string>& command, const std::map<std::string, std::string>& environment,
    std::optional<std::string> replayKey) {
    platform::SpawnOptions options;
    options.executable = resolveCommand(command.at(0), environment);
    options.arguments.assign(command.begin() + 1, command.end());
    options.environment = environment;
    auto spawned = platform::SpawnedProcess::spawn(options);
    if (auto* error = std::get_if<platform::SpawnError>(&spawned)) return error->description;

    auto process = std::move(std::get<std::unique_ptr<platform::SpawnedProcess>>(spawned));
    platform::UniqueFd input = process->takeStdin();
    platform::UniqueFd output = process->takeStdout();
    // A screenshot arrives as one multi-megabyte line; a wider pipe lets it through in fewer reads, and a
    // narrower one only costs more of them.
    if (int error = platform::setPipeCapacity(output.get(), 1 << 20)) {
        GateOutput::log("the browser tools' output pipe keeps its size (errno " + std::to_string(error) + ")");
    }
    // Our end never blocks: a line the pipe cannot take at once waits for the writer thread. Should the flag
    // not take, writes to a child that does not read block their caller; said once, as it is rare.
    if (!platform::setNonBlocking(input.get(), true)) {
        GateOutput::log("the browser tools' input stays blocking (errno " + std::to_string(errno) + ")");
    }

    std::shared_ptr<TarvelLink> link(new TarvelLink(gate, std::move(process), std::move(replayKey)));
    link->input_ = std::move(input);
    // The threads live as long as the process; each keeps the link alive.
    std::thread([link] { link->writerLoop(); }).detach();
    std::thread([link, fd = std::move(output)]() mutable { link->readerLoop(std::move(fd)); }).detach();
    return link;
}

void TarvelLink::write(std::string line) {
    line.push_back('\n');
    bool lost = false;
    {
        std::scoped_lock lock(writeLock_);
        if (closeRequested_ || inputClosed_) {
            lost = true;
        } else if (pending_.empty() && !writerBusy_) {
            // Nothing ahead of this line: write what the pipe takes now, leave the rest to the writer.
            long done = platform::writeAvailable(input_.get(), line);
            if (done < 0) {
                input_.reset();
                inputClosed_ = true;
                lost = true;
            } else if (static_cast<std::size_t>(done) < line.size()) {
                line.erase(0, static_cast<std::size_t>(done));
                pending_.push_back(std::move(line));
            }
        } else {
            pending_.push_back(std::move(line));
        }
    }
    writeReady_.notify_one();
    if (lost) GateOutput::log(closedInputMessage);
}

void TarvelLink::closeInput() {
    {
        std::scoped_lock lock(writeLock_);
        closeRequested_ = true;
        // Closed here only when no write is under way or waiting; otherwise the writer closes it after the
        // last queued line. Either way under the lock, so no write can reach a reused descriptor number.
        if (pending_.empty() && !writerBusy_ && !inputClosed_) {
            input_.reset();
            inputClosed_ = true;
        }
    }
    writeReady_.notify_one();
}

void TarvelLink::writerLoop() {
    for (;;) {
        std::string line;
        {
            std::unique_lock lock(writeLock_);
            writeReady_.wait(lock, [&] { return !pending_.empty() || closeRequested_ || inputClosed_; });
            if (inputClosed_) return;
            if (pending_.empty()) {
                input_.reset();
                inputClosed_ = true;
                return;
            }
            line = std::move(pending_.front());
            pending_.pop_front();
            writerBusy_ = true;
        }
        // Only this thread uses the descriptor while writerBusy_ is set.
        bool written = writeBlocking(input_.get(), line);
        std::size_t lost = 0;
        {
            std::scoped_lock lock(writeLock_);
            writerBusy_ = false;
            if (!written) {
                lost = pending_.size() + 1;
                pending_.clear();
                input_.reset();
                inputClosed_ = true;
            }
        }
        for (std::size_t i = 0; i < lost; ++i) GateOutput::log(closedInputMessage);
        if (!written) return;
    }
}

bool TarvelLink::hasExited(double seconds) {
    return process_->waitForExit(platform::Deadline::after(seconds)).has_value();
}

std::optional<platform::Termination> TarvelLink::waitForExit() {
    return process_->waitForExit(platform::Deadline::never());
}

void TarvelLink::retire() {
    std::scoped_lock lock(lock_);
    isRetired_ = true;
}

bool TarvelLink::isReadyAndRunning() {
    bool ready;
    {
        std::scoped_lock lock(lock_);
        ready = isReady_;
    }
    return ready && process_->isRunning();
}

void TarvelLink::readerLoop(platform::UniqueFd fd) {
    std::string rest = platform::readLines(
        fd.get(),
        [this](std::string_view line) {
            relay(line);
            return true;
        },
        {.pollBeforeSleeping = true});
    endOfOutput(rest);
}

void TarvelLink::relay(std::string_view raw) {
    std::string repaired;
    std::string_view line = raw;
    if (!platform::isValidUTF8(raw)) {
        repaired = platform::repairUTF8(raw);
        line = repaired;
    }
    auto key = GateProxy::responseIDKey(line);
    if (key) {
        std::scoped_lock lock(lock_);
        if (replayKey_ && *replayKey_ == *key) {
            // The new child's answer to the replayed initialize, however late: the agent had its answer
            // long ago. Only this first answer is taken, so a later request with the same id gets its own.
            replayKey_.reset();
            isReady_ = true;
            replayDone_.set();
            return;
        }
    }
    if (!key) {
        GateOutput::emit(line);
        return;
    }
    auto notes = gate_.finishedNotes(*key);
    if (notes.empty()) {
        GateOutput::emit(line);
    } else {
        GateOutput::emit(GateProxy::addingNotes(notes, line));
    }
}

void TarvelLink::endOfOutput(std::string_view rest) {
    bool retired, ready;
    {
        std::scoped_lock lock(lock_);
        retired = isRetired_;
        ready = isReady_;
    }
    if (retired || !ready) {
        // A retired child ends quietly; a new child that died before answering the replay tells the
        // waiting tab switch at once.
        replayDone_.set();
        return;
    }
    if (!rest.empty()) GateOutput::emit(platform::repairUTF8(rest));
    gate_.reportUnanswered();
    outputDone_.set();
    auto termination = waitForExit();
    GateOutput::terminate(termination ? termination->value : 0);
}

}  // namespace orvek::project
