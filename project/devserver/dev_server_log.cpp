#include "project/devserver/dev_server_log.hpp"

#include <algorithm>

#include "platform/text.hpp"
#include "project/devserver/terminal_escapes.hpp"

namespace orvek::project {

namespace {

constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // U+2026

std::size_t streamIndex(DevServerLog::Stream stream) { return static_cast<std::size_t>(stream); }

// Cuts a line longer than the limit to its first limit - 1 characters and an ellipsis.
// The text must be valid UTF-8.
std::string capLine(std::string text) {
    // A character takes at least one byte: short lines need no counting.
    if (text.size() <= DevServerLog::maxLineLength) return text;
    if (platform::characterCount(text) <= DevServerLog::maxLineLength) return text;
    std::string out(platform::prefixCharacters(text, DevServerLog::maxLineLength - 1));
    out += ellipsis;
    return out;
}

}  // namespace

DevServerLog::DevServerLog(std::int64_t capacity) : capacity_(std::max<std::int64_t>(capacity, 1)) {
    ring_.reserve(static_cast<std::size_t>(std::min<std::int64_t>(capacity_, 256)));
}

std::string DevServerLog::maskLine(std::string_view text, Stream stream) {
    std::scoped_lock guard(maskLock_);
    auto& slot = maskers_[streamIndex(stream)];
    if (!slot) slot.emplace();
    SecretMask::LineMasker& masker = *slot;

    if (!holdsTerminalEscapes(text)) return masker.mask(text);

    // Escape sequences can hide a credential from the patterns that want a word boundary before it
    // ("ESC[32mghp_..."), or a key's begin line from the block detection. Mask the line as it is; when what
    // a terminal shows of it reveals more, store that, masked again, instead.
    SecretMask::LineMasker plainMasker = masker;
    std::string asIs = masker.mask(text);
    if (!masker.keyLines() && text.find("PRIVATE KEY-----") != std::string_view::npos) {
        plainMasker.mask(stripTerminalEscapes(text));
        if (plainMasker.keyLines()) masker = plainMasker;
    }

    std::string shown = stripTerminalEscapes(asIs);
    std::string remasked = SecretMask::mask(shown);
    if (remasked != shown) return remasked;
    // A string control's text is not shown but is stored with the line as it is, where a credential at its
    // start runs on from the control's letter ("ESC P ghp_..."): then only the shown text is kept.
    const std::string hidden = hiddenTerminalText(asIs);
    if (!hidden.empty() && SecretMask::mask(hidden) != hidden) return shown;
    return asIs;
}

void DevServerLog::append(std::string_view text, Stream stream) {
    // Stored lines are always valid UTF-8, whoever the caller: readers hand them on as JSON text.
    std::string repaired;
    if (!platform::isValidUTF8(text)) {
        repaired = platform::repairUTF8(text);
        text = repaired;
    }
    std::string masked = capLine(maskLine(text, stream));

    std::scoped_lock guard(lock_);
    DevServerLogLine line{nextSeq_, stream, std::move(masked)};
    ++nextSeq_;
    if (static_cast<std::int64_t>(ring_.size()) < capacity_) {
        ring_.push_back(std::move(line));
    } else {
        ring_[head_] = std::move(line);
        head_ = (head_ + 1) % ring_.size();
        ++dropped_;
    }
}

DevServerLog::Page DevServerLog::lines(std::optional<std::int64_t> since, std::optional<std::int64_t> limit) const {
    std::optional<std::size_t> cap;
    if (limit) cap = static_cast<std::size_t>(std::max<std::int64_t>(*limit, 0));

    std::scoped_lock guard(lock_);
    Page page;
    const std::size_t count = ring_.size();
    // The i-th oldest retained line.
    auto at = [&](std::size_t i) -> const DevServerLogLine& { return ring_[(head_ + i) % count]; };

    if (!since) {
        std::size_t take = cap ? std::min(*cap, count) : count;
        page.lines.reserve(take);
        for (std::size_t i = count - take; i < count; ++i) page.lines.push_back(at(i));
        page.nextSeq = nextSeq_;
        page.dropped = dropped_;
        return page;
    }

    const std::int64_t s = *since;
    const std::int64_t oldest = count > 0 ? at(0).seq : nextSeq_;
    // Retained lines carry consecutive numbers, so the first wanted one is found by arithmetic.
    std::size_t first = s <= oldest ? 0 : static_cast<std::size_t>(std::min<std::int64_t>(s - oldest, static_cast<std::int64_t>(count)));
    std::size_t available = count - first;
    std::size_t take = cap ? std::min(*cap, available) : available;
    page.lines.reserve(take);
    for (std::size_t i = first; i < first + take; ++i) page.lines.push_back(at(i));

    if (!page.lines.empty()) {
        page.nextSeq = std::min(nextSeq_, page.lines.back().seq + 1);
    } else {
        page.nextSeq = std::min(nextSeq_, std::max(oldest, s));
    }
    // Numbering starts at 1: asking from 0 (or below) misses no line that number 0 would have been.
    page.dropped = std::max<std::int64_t>(oldest - std::max<std::int64_t>(s, 1), 0);
    return page;
}

std::vector<std::string> DevServerLog::tail(std::int64_t n) const {
    Page page = lines(std::nullopt, n);
    std::vector<std::string> texts;
    texts.reserve(page.lines.size());
    for (auto& line : page.lines) texts.push_back(std::move(line.text));
    return texts;
}

void DevServerLog::clear() {
    std::scoped_lock guard(lock_);
    ring_.clear();
    head_ = 0;
    dropped_ = 0;
}

std::int64_t DevServerLog::count() const {
    std::scoped_lock guard(lock_);
    return static_cast<std::int64_t>(ring_.size());
}

std::int64_t DevServerLog::droppedCount() const {
    std::scoped_lock guard(lock_);
    return dropped_;
}

}  // namespace orvek::project
