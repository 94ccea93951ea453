/*
 * Turns each failure of the store into a typed value plus a ready text. A factory fills one
 * alternative of the variant, and the single constructor renders the description from it straight
 * away. Because the text is kept beside the value, what() can hand out a pointer without
 * allocating, and the pointer lasts as long as the error object is unchanged. The drop reasons
 * also have raw texts, which are separate from the sentences shown to the user and can be turned
 * back into the enum.
 */
#include "memory/store/memory_store_error.hpp"

#include <utility>

namespace orvek::memory {

namespace {

// Merges the lambdas into one overload set, so that std::visit picks the one whose parameter
// matches the alternative held.
template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Deduces the bases from the lambdas passed in braces, since their types cannot be written out.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string describe(const MemoryStoreError::Case& value) {
    using E = MemoryStoreError;
    // There is no catch-all lambda, so an alternative added to Case does not compile until it gets
    // a text here.
    return std::visit(
        Overloaded{
            [](const E::SQLite& e) { return "sqlite error " + std::to_string(e.code) + ": " + e.message; },
            [](const E::NotFound& e) { return "no memory with id " + e.id; },
            [](const E::InvalidDraft& e) { return "invalid memory: " + e.reason; },
            [](const E::TextTooLong& e) {
                return "memory text exceeds " + std::to_string(e.limit) + " characters";
            },
            [](const E::KeyConflict& e) {
                return "a newer memory (" + e.liveID + ") already holds key '" + e.key + "'; forget it first";
            },
            [](const E::PendingDropped& e) -> std::string {
                // std::visit needs the same result type from every lambda, hence the declared
                // std::string for these literals.
                switch (e.reason) {
                    case E::DropReason::writesOff:
                        return "Not saved: agents aren't allowed to save memories.";
                    case E::DropReason::siteOptedOut:
                        return "Not saved: memory is off for this site.";
                    case E::DropReason::restrictedSite:
                        return "Not saved: memory is always off on this kind of site.";
                    case E::DropReason::targetGone:
                        return "Not saved: the memory it would change was forgotten.";
                }
                // Reached only by a value that is none of the enumerators.
                return "Not saved.";
            },
        },
        value);
}

}  // namespace

// value_ is declared before description_ and so is initialised first; describe must read the
// member, as the parameter has already been moved from.
MemoryStoreError::MemoryStoreError(Case value) : value_(std::move(value)), description_(describe(value_)) {}

MemoryStoreError MemoryStoreError::sqlite(std::int32_t code, std::string message) {
    return MemoryStoreError(SQLite{code, std::move(message)});
}
MemoryStoreError MemoryStoreError::notFound(std::string id) { return MemoryStoreError(NotFound{std::move(id)}); }
MemoryStoreError MemoryStoreError::invalidDraft(std::string reason) {
    return MemoryStoreError(InvalidDraft{std::move(reason)});
}
MemoryStoreError MemoryStoreError::textTooLong(std::int64_t limit) { return MemoryStoreError(TextTooLong{limit}); }
MemoryStoreError MemoryStoreError::keyConflict(std::string key, std::string liveID) {
    return MemoryStoreError(KeyConflict{std::move(key), std::move(liveID)});
}
MemoryStoreError MemoryStoreError::pendingDropped(DropReason reason) {
    return MemoryStoreError(PendingDropped{reason});
}

std::optional<std::int32_t> MemoryStoreError::sqliteCode() const {
    if (const auto* e = as<SQLite>()) return e->code;
    return std::nullopt;
}

std::string_view rawValue(MemoryStoreError::DropReason reason) {
    switch (reason) {
        case MemoryStoreError::DropReason::writesOff:
            return "writes_off";
        case MemoryStoreError::DropReason::siteOptedOut:
            return "site_opted_out";
        case MemoryStoreError::DropReason::restrictedSite:
            return "restricted_site";
        case MemoryStoreError::DropReason::targetGone:
            return "target_gone";
    }
    return "";
}

// Compares against rawValue, so the texts are spelled only once. A new reason must also join the
// list in the loop, or its raw text would read back as none.
std::optional<MemoryStoreError::DropReason> dropReasonFromRaw(std::string_view raw) {
    using R = MemoryStoreError::DropReason;
    for (R reason : {R::writesOff, R::siteOptedOut, R::restrictedSite, R::targetGone}) {
        if (rawValue(reason) == raw) return reason;
    }
    return std::nullopt;
}

}  // namespace orvek::memory
