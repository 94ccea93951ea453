/*
 * Copies the process environment into a map, from which single variables are then looked up and
 * trimmed; later changes to the environment do not show in that copy.
 */
#include "platform/environment.hpp"

#include "platform/text.hpp"

extern char** environ;

namespace orvek::platform {

Environment processEnvironment() {
    Environment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        // Split at the first "=", so "A=b=c" gives A the value "b=c"; emplace leaves a name
        // already present untouched.
        environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return environment;
}

std::optional<std::string> trimmedVariable(const Environment& environment, std::string_view name) {
    const auto found = environment.find(std::string(name));
    if (found == environment.end()) return std::nullopt;
    const std::string_view trimmed = trimWhitespace(found->second);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace orvek::platform
