#include "project/devserver/line_assembler.hpp"

#include <optional>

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

// Spaces, tabs and commas stand between the words and values of a line, and no credential or address holds
// one; ":" and "=" join a name to its value.
bool separates(char c) { return c == ' ' || c == '\t' || c == ','; }
bool joins(char c) { return c == ':' || c == '='; }

// Where to cut a full line: just after the last run of separators within the last cutWindow bytes, so that
// a credential or an address that runs across the limit goes whole into the next piece. A run with a comma
// comes first (between the members of a dump, where a space may stand inside a value, as after "Bearer"),
// then a run of blanks; a run beside a ":" or "=" only when there is no other, so that a name keeps its
// value where it can. Without any, at the limit as splitPoint has it. Reads at most cutWindow + 1 bytes.
std::size_t cutPoint(std::string_view bytes) {
    const std::size_t floor = bytes.size() > LineAssembler::cutWindow ? bytes.size() - LineAssembler::cutWindow : 0;
    std::optional<std::size_t> blanks, besideJoin;
    std::size_t p = bytes.size();
    while (p > floor) {
        if (!separates(bytes[p - 1])) {
            --p;
            continue;
        }
        const std::size_t runEnd = p;
        bool comma = false;
        for (; p > floor && separates(bytes[p - 1]); --p) comma = comma || bytes[p - 1] == ',';
        const bool joined = (p > 0 && joins(bytes[p - 1])) || (runEnd < bytes.size() && joins(bytes[runEnd]));
        if (joined) {
            if (!besideJoin) besideJoin = runEnd;
        } else if (comma) {
            return runEnd;
        } else if (!blanks) {
            blanks = runEnd;
        }
    }
    if (blanks) return *blanks;
    return besideJoin ? *besideJoin : splitPoint(bytes);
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
                // The cut keeps what runs across the limit whole where it can, and never cuts a character's
                // bytes apart: what follows the cut begins the next line.
                std::size_t cut = cutPoint(pending_);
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
