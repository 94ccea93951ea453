#pragma once
// The one interface through which the host app drives a local server for the Preview: a dev-server command
// run as a process group, or the built-in static file server. Implementations are shared by reference
// (std::shared_ptr) and do their work on a serial queue of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "project/devserver/dev_server_log.hpp"
#include "project/devserver/dev_server_state.hpp"

namespace orvek::project {

class DevServerRunning {
   public:
    using StateCallback = std::function<void(const DevServerState&)>;
    using LogCallback = std::function<void()>;
    // Called once when an asynchronous stop or restart has finished.
    using Completion = std::function<void()>;

    virtual ~DevServerRunning() = default;

    // The current state; may be read from any thread.
    virtual DevServerState state() const = 0;
    // The log this server writes its output and notes to.
    virtual std::shared_ptr<DevServerLog> log() const = 0;
    // The process group of the running command; none when nothing runs (always none for the static site
    // server).
    virtual std::optional<std::int32_t> pgid() const = 0;

    // Called with each new state, only when the state really changes; may be invoked on a thread other
    // than the one that set it (the implementation's queue).
    virtual StateCallback onStateChange() const = 0;
    virtual void setOnStateChange(StateCallback callback) = 0;
    // Called when new lines were added to log(); same threading rule.
    virtual LogCallback onLogAppend() const = 0;
    virtual void setOnLogAppend(LogCallback callback) = 0;

    // Begins running if not already running.
    virtual void start() = 0;

    // Stop and restart never wait for the work they start: they return at once and call `completion` when
    // it has finished, on the implementation's own queue. So a caller on that queue (a state callback, say)
    // can ask for either without deadlocking; a caller elsewhere that must wait blocks on something the
    // completion sets, never on the queue itself.
    virtual void stop(Completion completion) = 0;
    // Stops if needed and starts again; `completion` runs once that is done.
    virtual void restart(Completion completion) = 0;

    // The host app is quitting: ask everything to stop at once, without waiting. Runs on the caller's
    // thread and touches only lock-guarded state.
    virtual void signalStopForQuit() = 0;
    // The host app is about to exit: kill everything at once, on the caller's thread.
    virtual void killNow() = 0;
};

}  // namespace orvek::project
