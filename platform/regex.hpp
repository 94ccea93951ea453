#pragma once
// Regular expressions on ICU's engine, in ICU's dialect, over UTF-8 text. Patterns are compiled once (keep
// a Regex in a function-local static) and shared between threads; a RegexMatcher is per call.
// Positions are byte offsets into the UTF-8 text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvek::platform {

// A pattern that ICU refuses to compile. Pattern tables are constants, so this is a programming fault.
class RegexError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

struct RegexOptions {
    bool caseInsensitive = false;  // also available inline as (?i)
    bool multiline = false;        // (?m)
    bool dotAll = false;           // (?s)
    // ICU's backtracking stack limit in bytes; 0 means limited only by the heap. The default is far above
    // ICU's own 8 MB so that long inputs do not fail on legitimate patterns.
    std::int32_t stackLimitBytes = 0;
    // ICU's match time limit in its own steps (about a millisecond each); 0 means none. A safety net for
    // patterns that guard secrets or policy.
    std::int32_t timeLimit = 0;
};

class Regex;

// A line end as the engine reads one: "." takes any character but LF, VT, FF, CR, U+0085, U+2028 and
// U+2029, and "$" stands at the text's end or before one of them (or CR LF) that ends the text.
struct LineEnd {
    std::size_t at;      // byte offset
    std::size_t length;  // in bytes
};

// The last line end in UTF-8 text that lies wholly before byte `limit`; none when there is none.
std::optional<LineEnd> lastLineEnd(std::string_view text, std::size_t limit = std::string_view::npos);

// Where a "$" stands last in the text: its end, less a line end (or CR LF) that ends it.
std::size_t endBeforeFinalLineEnd(std::string_view text);

// One pass of a pattern over one text at a time. Text must outlive the matcher (or its next reset). After
// find() returns false, failed() tells an engine failure (stack or time limit, any error status) from the
// plain end of matches.
class RegexMatcher {
   public:
    RegexMatcher(const Regex& regex, std::string_view text);
    ~RegexMatcher();
    RegexMatcher(const RegexMatcher&) = delete;
    RegexMatcher& operator=(const RegexMatcher&) = delete;

    bool find();                     // the next match, scanning on from the previous one
    bool find(std::size_t fromByte); // the first match that starts at or after fromByte
    bool matches();                  // the whole text matches
    bool lookingAt();                // a match starting at the text's start
    bool lookingAt(std::size_t fromByte);  // a match starting exactly at fromByte (a scalar boundary)
    bool failed() const;
    // Starts a new pass of the same pattern over another text (which must outlive the pass), keeping the
    // engine's set-up: a matcher kept for a pattern that runs over many short texts costs far less than
    // a new one for each.
    void reset(std::string_view text);

    std::size_t start(int group = 0) const;  // only when matched(group)
    std::size_t end(int group = 0) const;
    bool matched(int group = 0) const;       // false for a group that did not take part
    std::string_view group(int group = 0) const;  // empty when it did not take part
    int groupCount() const;
    // What an ICU replacement template ("$1", "${name}", "\\$" for a dollar sign) makes of the current
    // match, as replaceAll writes it; none when the text is not a valid template.
    std::optional<std::string> expand(std::string_view replacementTemplate) const;

   private:
    struct State;
    std::unique_ptr<State> state_;
    std::string_view text_;
};

class Regex {
   public:
    explicit Regex(std::string_view pattern, RegexOptions options = {});  // throws RegexError
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    const std::string& pattern() const { return pattern_; }

    // Each answers std::nullopt on an engine failure, so that callers guarding a secret can fail closed.
    std::optional<bool> search(std::string_view text) const;       // any match anywhere
    std::optional<bool> fullMatch(std::string_view text) const;    // the whole text
    // Replaces every match with an ICU replacement template ("$1", "\\$" for a dollar sign).
    std::optional<std::string> replaceAll(std::string_view text, std::string_view replacementTemplate) const;
    // Replaces every match with what the callback returns for it.
    std::optional<std::string> replaceAll(std::string_view text,
                                          const std::function<std::string(const RegexMatcher&)>& replacement) const;

   private:
    friend class RegexMatcher;
    struct Compiled;
    std::string pattern_;
    std::unique_ptr<Compiled> compiled_;
    RegexOptions options_;
};

}  // namespace orvek::platform
