#pragma once
// A command that serves or installs a project: a program, its arguments (which may hold the port
// placeholder) and the text people see.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace orvek::project {

// A profile or command JSON that cannot be decoded: a missing required key, a wrong JSON type, an unknown
// kind or package manager, or text that is not JSON. `what()` names the key.
class ProfileDecodingError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

struct ProjectCommand {
    // Written into an argument where the chosen port goes, as in "127.0.0.1:{port}".
    static constexpr std::string_view portPlaceholder = "{port}";

    // A bare tool name looked up on the PATH (npm, uv, python3), or a path relative to the project folder
    // (.venv/bin/python).
    std::string executable;
    std::vector<std::string> arguments;
    // `executable` and `arguments` joined by single spaces.
    std::string displayString;

    // Sets `displayString` from the two.
    ProjectCommand(std::string executable, std::vector<std::string> arguments);

    // `arguments` with every "{port}" in every argument replaced by the port in decimal; unchanged without
    // a port. `executable` and `displayString` are never rewritten.
    std::vector<std::string> argumentsWith(std::optional<std::int64_t> port) const;

    // {"arguments", "displayString", "executable"}, all three required when decoding. `displayString` is
    // read back as stored. Decoding throws ProfileDecodingError.
    platform::Json toJSON() const;
    static ProjectCommand fromJSON(const platform::Json& json);

    bool operator==(const ProjectCommand&) const = default;

   private:
    struct Stored {};
    ProjectCommand(Stored, std::string executable, std::vector<std::string> arguments, std::string displayString);
};

}  // namespace orvek::project
