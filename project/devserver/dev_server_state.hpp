#pragma once
// The state that a runner of a local server reports to the host app.

#include <chrono>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "project/devserver/dev_server_address.hpp"
#include "project/devserver/dev_server_failure.hpp"

namespace orvek::project {

class DevServerState {
   public:
    using Time = std::chrono::system_clock::time_point;

    // The install step runs, since that time.
    struct Installing {
        Time since;
        bool operator==(const Installing&) const = default;
    };
    // The dev command runs and no address is confirmed yet.
    struct Starting {
        Time since;
        bool operator==(const Starting&) const = default;
    };
    // The server answers at the address.
    struct Running {
        DevServerAddress address;
        bool operator==(const Running&) const = default;
    };
    // The dev command runs but no address was confirmed in time; the time is when that was decided.
    struct NoAddress {
        Time since;
        bool operator==(const NoAddress&) const = default;
    };
    // The run ended badly or failed to begin.
    struct Crashed {
        DevServerFailure failure;
        bool operator==(const Crashed&) const = default;
    };
    // Nothing has run, or an install step finished successfully.
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    // A requested stop is in progress.
    struct Stopping {
        bool operator==(const Stopping&) const = default;
    };
    // A requested stop has finished.
    struct Stopped {
        bool operator==(const Stopped&) const = default;
    };

    using Value = std::variant<Installing, Starting, Running, NoAddress, Crashed, Idle, Stopping, Stopped>;

    DevServerState() : value_(Idle{}) {}
    // Implicit from each case.
    template <class Case>
        requires(!std::is_same_v<std::remove_cvref_t<Case>, DevServerState> && std::is_constructible_v<Value, Case>)
    DevServerState(Case&& state) : value_(std::forward<Case>(state)) {}  // NOLINT(google-explicit-constructor)

    static DevServerState installing(Time since) { return DevServerState(Value(Installing{since})); }
    static DevServerState starting(Time since) { return DevServerState(Value(Starting{since})); }
    static DevServerState running(DevServerAddress address) { return DevServerState(Value(Running{std::move(address)})); }
    static DevServerState noAddress(Time since) { return DevServerState(Value(NoAddress{since})); }
    static DevServerState crashed(DevServerFailure failure) { return DevServerState(Value(Crashed{std::move(failure)})); }
    static DevServerState idle() { return DevServerState(Value(Idle{})); }
    static DevServerState stopping() { return DevServerState(Value(Stopping{})); }
    static DevServerState stopped() { return DevServerState(Value(Stopped{})); }

    const Value& value() const { return value_; }
    template <class Case>
    const Case* as() const {
        return std::get_if<Case>(&value_);
    }

    // "installing", "starting", "running", "noaddress", "crashed", "idle", "stopping" or "stopped".
    std::string_view name() const;
    // True while something runs or is being stopped.
    bool isActive() const;
    // The address of a running server; none in every other state.
    std::optional<DevServerAddress> address() const;

    bool operator==(const DevServerState&) const = default;

   private:
    Value value_;
};

}  // namespace orvek::project
