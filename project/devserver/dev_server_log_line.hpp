#pragma once
// One stored line of a dev server's output log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::project {

struct DevServerLogLine {
    // Where a line came from: the child's standard output or error, or a note the system itself wrote.
    enum class Stream { out, err, orvek };

    static std::string_view rawValue(Stream stream);
    static std::optional<Stream> streamFromRaw(std::string_view raw);

    std::int64_t seq = 0;  // 1 for the first line a log ever stored
    Stream stream = Stream::out;
    std::string text;      // already masked and capped

    bool operator==(const DevServerLogLine&) const = default;
};

inline std::string_view DevServerLogLine::rawValue(Stream stream) {
    switch (stream) {
        case Stream::out: return "out";
        case Stream::err: return "err";
        case Stream::orvek: return "orvek";
    }
    return "out";
}

inline std::optional<DevServerLogLine::Stream> DevServerLogLine::streamFromRaw(std::string_view raw) {
    if (raw == "out") return Stream::out;
    if (raw == "err") return Stream::err;
    if (raw == "orvek") return Stream::orvek;
    return std::nullopt;
}

}  // namespace orvek::project
