#pragma once
// What detecting one folder found: a profile to run, nothing runnable (with what was looked for), or a
// deciding file that could not be read or parsed.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "project/detect/project_profile.hpp"

namespace orvek::project {

class ProjectDetection {
   public:
    // Nothing runnable; the reasons say what was looked for, in order.
    struct None {
        std::vector<std::string> reasons;
        bool operator==(const None&) const = default;
    };
    // `file` (relative to the folder) failed to be read or parsed; `message` is a sentence for people.
    struct Unreadable {
        std::string file;
        std::string message;
        bool operator==(const Unreadable&) const = default;
    };

    using Value = std::variant<ProjectProfile, None, Unreadable>;

    // Implicit from each case.
    template <class Case>
        requires(!std::is_same_v<std::remove_cvref_t<Case>, ProjectDetection> && std::is_constructible_v<Value, Case>)
    ProjectDetection(Case&& outcome) : value_(std::forward<Case>(outcome)) {}  // NOLINT(google-explicit-constructor)

    const Value& value() const { return value_; }
    template <class Case>
    const Case* as() const {
        return std::get_if<Case>(&value_);
    }
    // The profile, or nullptr for the other two cases.
    const ProjectProfile* profile() const { return as<ProjectProfile>(); }

    bool operator==(const ProjectDetection&) const = default;

   private:
    Value value_;
};

}  // namespace orvek::project
