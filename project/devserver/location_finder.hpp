#pragma once
// Finds a source location (path, line, column) in one line of build output and makes its path relative to
// the project folder. Paths outside the folder, under node_modules or climbing with ".." are never used.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::project {

class LocationFinder {
   public:
    LocationFinder() = delete;

    struct Found {
        std::string file;  // relative to the project folder
        std::optional<std::int64_t> line;
        std::optional<std::int64_t> column;

        bool operator==(const Found&) const = default;
    };

    // The first usable location in the line: the patterns in priority order (a framework's ",-[path:l:c]"
    // frame header, "path: text (l:c)", the TypeScript compiler's "path(l,c)", the common "path:l[:c]"),
    // each one's matches from left to right. `root` must already be normalised (no trailing "/").
    static std::optional<Found> find(std::string_view line, std::string_view root);

    // The path relative to root, or nothing when it cannot be used: empty, holding a backslash, absolute
    // but outside root (every absolute path when root is "/"), or with a ".." or "node_modules" part. Never
    // an absolute path: slashes left at its start once root and each leading "./" are taken off go too.
    static std::optional<std::string> relative(std::string_view path, std::string_view root);

    // True when some pattern matches the line at all, whether or not its path could be used.
    static bool mentionsLocation(std::string_view line);
};

}  // namespace orvek::project
