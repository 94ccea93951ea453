#pragma once
// What detection needs from a Node project's package.json: its scripts, the names of all dependencies and
// the package manager the file names. Lenient about everything else; only text that is not JSON, or whose
// top level is not an object, is refused.

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "project/detect/project_profile.hpp"

namespace orvek::project {

struct PackageJSON {
    // A package.json that cannot be used; `message` is shown to people as it is.
    class Malformed : public std::runtime_error {
       public:
        explicit Malformed(std::string message) : std::runtime_error(message), message(std::move(message)) {}
        std::string message;
    };

    std::map<std::string, std::string> scripts;  // members of "scripts" whose values are strings
    std::set<std::string> dependencies;          // keys of "dependencies" and "devDependencies"
    // The tool "packageManager" names ("pnpm@9.1.0" gives pnpm), when it is one of the four known ones.
    std::optional<ProjectProfile::PackageManager> packageManager;
    std::optional<std::string> packageManagerField;  // "packageManager" as written, when it is a string

    // Parses the file's bytes (a leading UTF-8 byte-order mark is allowed). Throws Malformed with
    // "package.json is not valid JSON" or "package.json is not a JSON object", and nothing else.
    explicit PackageJSON(std::string_view data);

    bool operator==(const PackageJSON&) const = default;
};

}  // namespace orvek::project
