#pragma once
// The most recent output lines of a dev server (or the static site server) and the system's own notes
// about it, in a bounded ring. Every line is masked for secrets on its way in and gets a sequence number,
// so that readers can page through the log and learn how many lines they missed. Safe to use from any
// thread.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/devserver/dev_server_log_line.hpp"
#include "project/masking/secret_mask.hpp"

namespace orvek::project {

class DevServerLog {
   public:
    using Stream = DevServerLogLine::Stream;

    // The size offered for new logs.
    static constexpr std::int64_t capacity = 2000;
    // Longest stored line, in user-perceived characters.
    static constexpr std::size_t maxLineLength = 4096;

    struct Page {
        std::vector<DevServerLogLine> lines;
        std::int64_t nextSeq = 1;
        std::int64_t dropped = 0;
    };

    // A capacity below 1 is raised to 1.
    explicit DevServerLog(std::int64_t capacity);
    DevServerLog(const DevServerLog&) = delete;
    DevServerLog& operator=(const DevServerLog&) = delete;

    // Masks, caps and stores one line (given without its line ending); ill-formed UTF-8 in it is repaired
    // first, each bad sequence becoming U+FFFD.
    void append(std::string_view text, Stream stream);

    // Without `since`: the last `limit` lines (all without a limit). With `since`: the retained lines from
    // that sequence number on, the first `limit` of them. A negative limit counts as 0. `nextSeq` is where
    // the reader goes on; `dropped` how many of the asked-for lines are gone (without `since`: every line
    // overwritten since creation or the last clear).
    Page lines(std::optional<std::int64_t> since, std::optional<std::int64_t> limit) const;

    // The texts of the newest n lines, oldest first.
    std::vector<std::string> tail(std::int64_t n) const;

    // Empties the ring and the dropped count; sequence numbers go on and the maskers stay.
    void clear();

    std::int64_t count() const;
    std::int64_t droppedCount() const;
    std::int64_t lineCapacity() const { return capacity_; }

   private:
    std::string maskLine(std::string_view text, Stream stream);

    const std::int64_t capacity_;

    mutable std::mutex lock_;  // guards ring_, head_, nextSeq_, dropped_
    std::vector<DevServerLogLine> ring_;
    std::size_t head_ = 0;
    std::int64_t nextSeq_ = 1;
    std::int64_t dropped_ = 0;

    std::mutex maskLock_;  // guards maskers_; never held together with lock_
    std::array<std::optional<SecretMask::LineMasker>, 3> maskers_;
};

}  // namespace orvek::project
