#include "project/gate/tarvel_link.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/text.hpp"
#include "project/gate/gate.hpp"
#include "project/gate/gate_output.hpp"
#include "project/gate/gate_proxy.hpp"

namespace orvek::project {
namespace {

constexpr std::string_view closedInputMessage = "browser tools closed their input";
constexpr std::size_t readChunkBytes = 256 * 1024;

bool isExecutableFile(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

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
    if (command.find('/') != std::string::npos) return command;
    auto path = environment.find("PATH");
    if (path == environment.end()) return command;
    std::string_view rest = path->second;
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string_view directory = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (directory.empty()) continue;
        std::string candidate = std::string(directory) + "/" + command;
        if (isExecutableFile(candidate)) return candidate;
    }
    return command;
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
    // A screenshot arrives as one multi-megabyte line; a wider pipe lets it through in fewer reads.
    ::fcntl(output.get(), F_SETPIPE_SZ, 1 << 20);

    std::shared_ptr<TarvelLink> link(new TarvelLink(gate, std::move(process), std::move(replayKey)));
    // The threads live as long as the process; each keeps the link alive.
    std::thread([link, fd = std::move(input)]() mutable { link->writerLoop(std::move(fd)); }).detach();
    std::thread([link, fd = std::move(output)]() mutable { link->readerLoop(std::move(fd)); }).detach();
    return link;
}

void TarvelLink::write(std::string line) {
    line.push_back('\n');
    {
        std::scoped_lock lock(writeLock_);
        if (!closeRequested_ && !inputClosed_) {
            pending_.push_back(std::move(line));
            writeReady_.notify_one();
            return;
        }
    }
    GateOutput::log(closedInputMessage);
}

void TarvelLink::closeInput() {
    std::scoped_lock lock(writeLock_);
    closeRequested_ = true;
    writeReady_.notify_one();
}

void TarvelLink::writerLoop(platform::UniqueFd fd) {
    for (;;) {
        std::string line;
        {
            std::unique_lock lock(writeLock_);
            writeReady_.wait(lock, [&] { return !pending_.empty() || closeRequested_; });
            if (pending_.empty()) {
                // Closed here, on the only thread that writes, so no write can ever reach a descriptor
                // number that has been reused.
                fd.reset();
                inputClosed_ = true;
                return;
            }
            line = std::move(pending_.front());
            pending_.pop_front();
        }
        if (!writeAll(fd.get(), line)) {
            GateOutput::log(closedInputMessage);
            std::size_t lost;
            {
                std::scoped_lock lock(writeLock_);
                fd.reset();
                inputClosed_ = true;
                lost = pending_.size();
                pending_.clear();
            }
            for (std::size_t i = 0; i < lost; ++i) GateOutput::log(closedInputMessage);
            return;
        }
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

void TarvelLink::clearReplayKey() {
    std::scoped_lock lock(lock_);
    replayKey_.reset();
}

void TarvelLink::readerLoop(platform::UniqueFd fd) {
    std::string buffer;
    std::size_t start = 0;    // first byte of the line being assembled
    std::size_t scanned = 0;  // bytes from `start` known to hold no newline
    for (;;) {
        // Drop consumed lines once they make up half the buffer: moves stay linear in what is read.
        if (start > 0 && start * 2 >= buffer.size()) {
            buffer.erase(0, start);
            start = 0;
        }
        std::size_t used = buffer.size();
        buffer.resize(used + readChunkBytes);
        ssize_t got;
        do {
            got = ::read(fd.get(), buffer.data() + used, readChunkBytes);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            buffer.resize(used);
            break;
        }
        buffer.resize(used + static_cast<std::size_t>(got));

        for (;;) {
            const char* base = buffer.data() + start;
            const void* newline = std::memchr(base + scanned, '\n', buffer.size() - start - scanned);
            if (newline == nullptr) {
                scanned = buffer.size() - start;
                break;
            }
            std::size_t length = static_cast<const char*>(newline) - base;
            relay(std::string_view(base, length));
            start += length + 1;
            scanned = 0;
        }
    }
    endOfOutput(std::string_view(buffer).substr(start));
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
            // The new child's answer to the replayed initialize: the agent had its answer long ago.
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
