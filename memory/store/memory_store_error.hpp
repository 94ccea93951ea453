#pragma once
// The one error type of the memory store. Its description is what the tool server and the host app show.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvek::memory {

class MemoryStoreError : public std::exception {
   public:
    // Why a staged write was removed instead of being applied.
    enum class DropReason { writesOff, siteOptedOut, restrictedSite, targetGone };

    // A result code of the SQLite library (or 14 for a database file that cannot be set up).
    struct SQLite {
        std::int32_t code;
        std::string message;
        bool operator==(const SQLite&) const = default;
    };
    // No memory (or no pending write) with that id in the state the operation needs.
    struct NotFound {
        std::string id;
        bool operator==(const NotFound&) const = default;
    };
    // A draft, a text or a site key failed validation.
    struct InvalidDraft {
        std::string reason;
        bool operator==(const InvalidDraft&) const = default;
    };
    struct TextTooLong {
        std::int64_t limit;
        bool operator==(const TextTooLong&) const = default;
    };
    // Restoring a forgotten memory would give its key a second live holder.
    struct KeyConflict {
        std::string key;
        std::string liveID;
        bool operator==(const KeyConflict&) const = default;
    };
    struct PendingDropped {
        DropReason reason;
        bool operator==(const PendingDropped&) const = default;
    };

    using Case = std::variant<SQLite, NotFound, InvalidDraft, TextTooLong, KeyConflict, PendingDropped>;

    explicit MemoryStoreError(Case value);

    static MemoryStoreError sqlite(std::int32_t code, std::string message);
    static MemoryStoreError notFound(std::string id);
    static MemoryStoreError invalidDraft(std::string reason);
    static MemoryStoreError textTooLong(std::int64_t limit);
    static MemoryStoreError keyConflict(std::string key, std::string liveID);
    static MemoryStoreError pendingDropped(DropReason reason);

    const Case& value() const { return value_; }
    template <typename T>
    const T* as() const {
        return std::get_if<T>(&value_);
    }
    // The SQLite result code, for the `sqlite` case only.
    std::optional<std::int32_t> sqliteCode() const;

    // The user-facing description.
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const MemoryStoreError& other) const { return value_ == other.value_; }

   private:
    Case value_;
    std::string description_;
};

std::string_view rawValue(MemoryStoreError::DropReason reason);
// Exactly the four raw texts; any other text (a different letter case too) gives none.
std::optional<MemoryStoreError::DropReason> dropReasonFromRaw(std::string_view raw);

}  // namespace orvek::memory
