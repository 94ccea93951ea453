#pragma once
// Why a run of a dev server ended badly or could not begin. Thrown, or carried inside a crashed state.
// The library attaches no display text: which words to show for each case is the host app's choice.

#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "project/devserver/dev_server_phase.hpp"

namespace orvek::project {

class DevServerFailure : public std::exception {
   public:
    // The command ended with an exit status that counts as a failure; `tail` holds up to 20 of its last
    // output lines.
    struct Exited {
        DevServerPhase phase;
        std::int32_t code;
        std::vector<std::string> tail;
        bool operator==(const Exited&) const = default;
    };
    // The command was ended by a signal.
    struct Signalled {
        DevServerPhase phase;
        std::int32_t signal;
        std::vector<std::string> tail;
        bool operator==(const Signalled&) const = default;
    };
    // The executable to run was not found.
    struct ToolMissing {
        std::string tool;
        bool operator==(const ToolMissing&) const = default;
    };
    // Starting the command failed, or the project has no such step.
    struct SpawnFailed {
        std::string message;
        bool operator==(const SpawnFailed&) const = default;
    };
    // No free port was found for a command that is told its port.
    struct PortUnavailable {
        bool operator==(const PortUnavailable&) const = default;
    };

    using Value = std::variant<Exited, Signalled, ToolMissing, SpawnFailed, PortUnavailable>;

    // Implicit from each case, so that a case can be thrown or stored where a failure is expected.
    template <class Case>
        requires(!std::is_same_v<std::remove_cvref_t<Case>, DevServerFailure> && std::is_constructible_v<Value, Case>)
    DevServerFailure(Case&& failure) : value_(std::forward<Case>(failure)) {}  // NOLINT(google-explicit-constructor)

    const Value& value() const { return value_; }
    template <class Case>
    const Case* as() const {
        return std::get_if<Case>(&value_);
    }

    // The case's name ("exited", "toolMissing", ...), for logs.
    const char* what() const noexcept override;

    bool operator==(const DevServerFailure& other) const { return value_ == other.value_; }

   private:
    Value value_;
};

inline const char* DevServerFailure::what() const noexcept {
    static constexpr const char* names[] = {"exited", "signalled", "toolMissing", "spawnFailed", "portUnavailable"};
    return names[value_.index()];
}

}  // namespace orvek::project
