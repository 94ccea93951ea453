/*
 * Builds commands, fills the chosen port into their arguments and converts them to and from JSON.
 * The public constructor derives the display text, while decoding goes through the private one, so
 * a stored text comes back unchanged even where it differs from the joined form.
 */
#include "project/detect/project_command.hpp"

#include <utility>

#include "project/detect/json_decoding.hpp"

namespace orvek::project {

ProjectCommand::ProjectCommand(std::string executable, std::vector<std::string> arguments)
    : executable(std::move(executable)), arguments(std::move(arguments)) {
    // The parameters have the members' names and were moved from above, so `this->` is needed to
    // reach the real values.
    displayString = this->executable;
    for (const std::string& argument : this->arguments) {
        displayString += ' ';
        displayString += argument;
    }
}

ProjectCommand::ProjectCommand(Stored, std::string executable, std::vector<std::string> arguments,
                               std::string displayString)
    : executable(std::move(executable)), arguments(std::move(arguments)), displayString(std::move(displayString)) {}

std::vector<std::string> ProjectCommand::argumentsWith(std::optional<std::int64_t> port) const {
    if (!port) return arguments;
    const std::string decimal = std::to_string(*port);
    std::vector<std::string> result;
    result.reserve(arguments.size());
    for (const std::string& argument : arguments) {
        std::string replaced;
        std::size_t from = 0;
        for (std::size_t at; (at = argument.find(portPlaceholder, from)) != std::string::npos;
             from = at + portPlaceholder.size()) {
            replaced.append(argument, from, at - from);
            replaced += decimal;
        }
        // Copies the tail after the last placeholder, or the whole argument when it holds none.
        replaced.append(argument, from);
        result.push_back(std::move(replaced));
    }
    return result;
}

platform::Json ProjectCommand::toJSON() const {
    return platform::Json{{"executable", executable}, {"arguments", arguments}, {"displayString", displayString}};
}

ProjectCommand ProjectCommand::fromJSON(const platform::Json& json) {
    if (!json.is_object()) throw ProfileDecodingError("a command is not an object");
    using namespace json_decoding;
    return ProjectCommand(Stored{}, stringValue(requiredMember(json, "executable"), "executable"),
                          stringsValue(requiredMember(json, "arguments"), "arguments"),
                          stringValue(requiredMember(json, "displayString"), "displayString"));
}

}  // namespace orvek::project
