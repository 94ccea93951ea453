#include "memory/store/fts_query.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "platform/text.hpp"

namespace orvek::memory {

namespace {

bool isWordScalar(UChar32 c) {
    if (c < 0) return false;  // an ill-formed sequence separates words like any other non-letter
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Combining marks, spacing marks and joiners belong to the character they follow, so a word keeps them:
// a decomposed "e" with its accent stays one word, as FTS5 reads it, instead of being cut after the "e".
bool continuesCharacter(UChar32 c) {
    if (c < 0x80) return false;
    const auto kind = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
    return kind == U_GCB_EXTEND || kind == U_GCB_SPACING_MARK || kind == U_GCB_ZWJ;
}

bool isSpaceScalar(UChar32 c) {
    if (c < 0) return false;
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    return u_isUWhiteSpace(c) != 0;
}

// Decodes one scalar at `i` (advancing it); ill-formed bytes give a negative value.
UChar32 nextScalar(std::string_view text, std::size_t& i) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    auto at = static_cast<std::int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    i = static_cast<std::size_t>(at);
    return c;
}


std::string phrase(const std::vector<std::string>& words) {
    std::string term = "\"";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) term += ' ';
        term += words[i];
    }
    term += '"';
    return term;
}

// The first `limit` words of the text. A character is a letter or number when the scalar it starts with is
// one; the marks that follow it share its class, so a mark after a separator (or at the start) separates too.
std::vector<std::string> wordsOf(std::string_view text, std::size_t limit) {
    std::vector<std::string> words;
    std::size_t start = 0;
    bool inWord = false;
    std::size_t i = 0;
    while (i < text.size() && words.size() < limit) {
        const std::size_t here = i;
        const UChar32 c = nextScalar(text, i);
        if (inWord && continuesCharacter(c)) continue;
        const bool word = isWordScalar(c);
        if (word && !inWord) start = here;
        if (!word && inWord) words.push_back(platform::lowercased(text.substr(start, here - start)));
        inWord = word;
    }
    if (inWord && words.size() < limit) words.push_back(platform::lowercased(text.substr(start)));
    return words;
}

class Parser {
   public:
    explicit Parser(bool connectorsArePlain) : connectorsArePlain_(connectorsArePlain) {}

    std::optional<FTSQuery> run(std::string_view query) {
        std::string_view rest = query;
        while (!rest.empty()) {
            const auto open = rest.find('"');
            if (open == std::string_view::npos) {
                bare(rest);
                break;
            }
            bare(rest.substr(0, open));
            const auto close = rest.find('"', open + 1);
            if (close == std::string_view::npos) {
                // An unmatched quote is dropped; what follows is read as bare words.
                rest = rest.substr(open + 1);
            } else {
                quoted(rest.substr(open + 1, close - open - 1));
                rest = rest.substr(close + 1);
            }
            if (limitReached_) break;
        }

        auto& groups = query_.groups;
        if (groups.size() > 1 && groups.back().empty()) groups.pop_back();  // a query ending in "OR"
        if (groups.front().empty()) return std::nullopt;
        if (lastTermWasBare_ && !limitReached_) groups.back().back() += '*';
        return std::move(query_);
    }

   private:
    void bare(std::string_view text) {
        std::size_t i = 0;
        while (i < text.size()) {
            // Skip white space, then take the chunk up to the next white space.
            while (i < text.size()) {
                std::size_t at = i;
                if (!isSpaceScalar(nextScalar(text, at))) break;
                i = at;
            }
            const std::size_t start = i;
            while (i < text.size()) {
                std::size_t at = i;
                if (isSpaceScalar(nextScalar(text, at))) break;
                i = at;
            }
            if (i > start) chunk(text.substr(start, i - start));
        }
    }

    void chunk(std::string_view chunk) {
        if (!connectorsArePlain_) {
            if (chunk == "OR") {
                if (!query_.groups.back().empty()) query_.groups.emplace_back();
                return;
            }
            if (chunk == "AND") return;  // the terms of a group are all required anyway
        }
        add(chunk, true);
    }

    void quoted(std::string_view text) { add(text, false); }

    void add(std::string_view text, bool bare) {
        // Only as many words as can make a difference are split off: one more than a term may hold, or, once
        // the terms are full, one to tell whether the text has any. A huge chunk costs no more memory than that.
        const std::size_t wanted = termCount_ >= FTSQuery::maxTerms ? 1 : FTSQuery::maxWordsPerTerm + 1;
        auto words = wordsOf(text, wanted);
        if (words.empty()) return;
        if (termCount_ >= FTSQuery::maxTerms) {
            limitReached_ = true;
            return;
        }
        if (words.size() > FTSQuery::maxWordsPerTerm) {
            limitReached_ = true;
            words.resize(FTSQuery::maxWordsPerTerm);
        }
        query_.groups.back().push_back(phrase(words));
        ++termCount_;
        lastTermWasBare_ = bare;
    }

    bool connectorsArePlain_;
    FTSQuery query_{{{}}};
    std::size_t termCount_ = 0;
    bool limitReached_ = false;
    bool lastTermWasBare_ = false;
};

}  // namespace

std::optional<FTSQuery> FTSQuery::parse(std::string_view query, bool connectorsArePlain) {
    return Parser(connectorsArePlain).run(query);
}

std::optional<FTSQuery> FTSQuery::forSearch(std::string_view query) {
    if (auto parsed = parse(query, false)) return parsed;
    return parse(query, true);
}

std::vector<std::string> FTSQuery::tokenWords(std::string_view text) {
    return wordsOf(text, std::numeric_limits<std::size_t>::max());
}

std::string FTSQuery::strict() const {
    std::string text;
    const bool several = groups.size() > 1;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (g > 0) text += " OR ";
        if (several) text += '(';
        for (std::size_t t = 0; t < groups[g].size(); ++t) {
            if (t > 0) text += ' ';
            text += groups[g][t];
        }
        if (several) text += ')';
    }
    return text;
}

std::optional<std::string> FTSQuery::anyWord() const {
    bool someGroupHasSeveral = false;
    for (const auto& group : groups) someGroupHasSeveral = someGroupHasSeveral || group.size() > 1;
    if (!someGroupHasSeveral) return std::nullopt;
    std::string text;
    for (const auto& group : groups) {
        for (const auto& term : group) {
            if (!text.empty()) text += " OR ";
            text += term;
        }
    }
    return text;
}

}  // namespace orvek::memory
