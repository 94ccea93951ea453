/*
 * Tries the folders of a search path in order and returns the first match as a path, or the bare
 * name when there is none.
 */
#include "platform/command_lookup.hpp"

#include "platform/executable_file.hpp"

namespace orvek::platform {

std::string resolveCommand(const std::string& command, std::string_view searchPath) {
    if (command.find('/') != std::string::npos) return command;
    while (!searchPath.empty()) {
        const auto colon = searchPath.find(':');
        const std::string_view folder = searchPath.substr(0, colon);
        searchPath = colon == std::string_view::npos ? std::string_view() : searchPath.substr(colon + 1);
        // An empty piece does not stand for the current folder here: "/a::/b" tries /a, then /b.
        if (folder.empty()) continue;
        std::string candidate = std::string(folder) + "/" + command;
        if (isExecutableRegularFile(candidate)) return candidate;
    }
    return command;
}

}  // namespace orvek::platform
