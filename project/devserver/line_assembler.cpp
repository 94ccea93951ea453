#include "project/devserver/line_assembler.hpp"

#include "platform/text.hpp"

namespace orvek::project {

namespace {

// Where to split a full line so that no UTF-8 sequence is cut in two: before a sequence that the bytes
// end inside of, else at the end.
std::size_t splitPoint(std::string_view bytes) {
    std::size_t p = bytes.size();
    for (int back = 0; back < 3 && p > 0; ++back) {
        unsigned char c = static_cast<unsigned char>(bytes[p - 1]);
        if ((c & 0xC0) != 0x80) {
            std::size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
            std::size_t start = p - 1;
            return start + need > bytes.size() ? start : bytes.size();
        }
        --p;
    }
    return bytes.size();
}

}  // namespace

std::vector<std::string> LineAssembler::feed(std::string_view data, Clock::time_point now) {
    std::vector<std::string> lines;
    std::size_t i = 0;
    const std::size_t n = data.size();
    while (i < n) {
        char byte = data[i];
        if (byte == '\r') {
            pendingCarriageReturn_ = true;
            ++i;
        } else if (byte == '\n') {
            lines.push_back(platform::repairUTF8(pending_));
            pending_.clear();
            pendingCarriageReturn_ = false;
            ++i;
        } else {
            // A bare carriage return starts the line over: only what is written after it counts.
            if (pendingCarriageReturn_) {
                pending_.clear();
                pendingCarriageReturn_ = false;
            }
            // Take the run of ordinary bytes at once, up to the split length.
            std::size_t room = maxPending - pending_.size();
            std::size_t j = i;
            while (j < n && j - i < room && data[j] != '\r' && data[j] != '\n') ++j;
            pending_.append(data.substr(i, j - i));
            i = j;
            if (pending_.size() >= maxPending) {
                // The split never cuts a character's bytes apart; the unfinished sequence begins the next
                // line.
                std::size_t cut = splitPoint(pending_);
                lines.push_back(platform::repairUTF8(std::string_view(pending_).substr(0, cut)));
                pending_.erase(0, cut);
            }
        }
    }
    lastInput_ = now;
    return lines;
}

std::optional<std::string> LineAssembler::flush() {
    if (pending_.empty()) return std::nullopt;
    std::string line = platform::repairUTF8(pending_);
    pending_.clear();
    pendingCarriageReturn_ = false;
    return line;
}

std::optional<std::string> LineAssembler::flushIfQuiet(Clock::time_point now) {
    if (pending_.empty() || !lastInput_ || now - *lastInput_ < quietInterval) return std::nullopt;
    return flush();
}

}  // namespace orvek::project
