#pragma once
// A user's or agent's free text turned into an FTS5 full-text query: groups of phrases, the groups being
// alternatives and the phrases of one group all required. Every phrase holds only lower-case words made of
// letters and numbers, so the MATCH text it produces can never carry FTS5 syntax of the user's own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::memory {

struct FTSQuery {
    // At most this many phrases in all groups together, and this many words in one phrase.
    static constexpr std::size_t maxTerms = 32;
    static constexpr std::size_t maxWordsPerTerm = 32;

    // Each term is an FTS5 phrase, quotes included ("black coffee"); the last term of the last group may
    // end in "*" (a prefix query on its last word). The first group is never empty, nor is the last.
    std::vector<std::vector<std::string>> groups;

    // Parses `query`: bare "OR" opens a new group and bare "AND" is skipped unless `connectorsArePlain`,
    // quoted text is one phrase, each other white-space separated chunk is one phrase of its words. No
    // query (std::nullopt) when nothing in the text makes a word.
    static std::optional<FTSQuery> parse(std::string_view query, bool connectorsArePlain);
    // How a search reads its text: with connectors first, then, when that finds no word (a query of only
    // "OR" and "AND"), again with the connectors taken as words.
    static std::optional<FTSQuery> forSearch(std::string_view query);

    // The text's words: the runs of letters and numbers (of any script), lower-cased in the root locale.
    static std::vector<std::string> tokenWords(std::string_view text);

    // The MATCH text that needs every term of some group.
    std::string strict() const;
    // The MATCH text that needs any one term, or std::nullopt when no group has two terms or more (then it
    // would match the same rows as the strict text).
    std::optional<std::string> anyWord() const;

    bool operator==(const FTSQuery&) const = default;
};

}  // namespace orvek::memory
