#pragma once
// How the memory records are read from and written to JSON: the date form a stream uses, the result of a
// read, and the field readers the records share. Reading is strict: a present value of the wrong JSON type
// is an error (a Boolean is never a number, a number never a text), also for optional fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/json.hpp"

namespace orvek::memory {

using Json = orvek::platform::Json;

// Dates in JSON: ISO 8601 text in UTC with whole seconds (the tool server's results), or seconds since 1970
// as a number (the consent queue's stored drafts). A reader takes the form its writer used; the ISO 8601
// reader also takes a number, which is how its writer puts an instant outside years 0001 to 9999.
enum class JSONDateForm { iso8601, secondsSince1970 };

// Why a record could not be read: the key of the first failing field ("origin.site" inside a nested
// object) and what was wrong with it.
struct JSONDecodingError {
    std::string key;
    std::string message;
    bool operator==(const JSONDecodingError&) const = default;
};

// A record read from JSON, or the reason it could not be.
template <typename T>
class Decoded {
   public:
    Decoded(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Decoded(JSONDecodingError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<0>(state_); }
    T& value() { return std::get<0>(state_); }
    const T& operator*() const { return value(); }
    const T* operator->() const { return &value(); }
    const JSONDecodingError& error() const { return std::get<1>(state_); }

   private:
    std::variant<T, JSONDecodingError> state_;
};

namespace detail {

// Thrown by the field readers while one record is read; turned into a Decoded error at the record's edge.
struct DecodeFailure {
    std::string key;
    std::string message;
};

// Reads the members of one JSON object. A missing key and a null value both count as absent.
class JSONFields {
   public:
    JSONFields(const Json& object, JSONDateForm form, std::string keyPrefix = {});

    // The member, or nullptr when it is missing or null.
    const Json* present(std::string_view key) const;

    std::string requiredText(std::string_view key) const;
    std::optional<std::string> optionalText(std::string_view key) const;
    double requiredNumber(std::string_view key) const;
    std::optional<double> optionalNumber(std::string_view key) const;
    bool requiredBool(std::string_view key) const;
    std::optional<bool> optionalBool(std::string_view key) const;
    std::int64_t requiredInt64(std::string_view key) const;
    std::optional<std::int64_t> optionalInt64(std::string_view key) const;
    double requiredDate(std::string_view key) const;
    std::optional<double> optionalDate(std::string_view key) const;

    // A text member turned into an enumeration by `fromRaw`; an unknown text fails.
    template <typename E, typename FromRaw>
    E requiredEnum(std::string_view key, FromRaw fromRaw) const {
        auto value = fromRaw(requiredText(key));
        if (!value) fail(key, "unknown value");
        return *value;
    }
    template <typename E, typename FromRaw>
    std::optional<E> optionalEnum(std::string_view key, FromRaw fromRaw) const {
        auto text = optionalText(key);
        if (!text) return std::nullopt;
        auto value = fromRaw(*text);
        if (!value) fail(key, "unknown value");
        return value;
    }

    JSONDateForm dateForm() const { return form_; }
    std::string keyPath(std::string_view key) const { return prefix_ + std::string(key); }
    [[noreturn]] void fail(std::string_view key, std::string message) const;

   private:
    double date(std::string_view key, const Json& value) const;

    const Json& object_;
    JSONDateForm form_;
    std::string prefix_;
};

// A date in the given form. An instant that ISO 8601 text cannot carry (outside years 0001 to 9999, or not
// finite) is written as its number of seconds, so that nothing is lost.
Json dateJSON(double secondsSince1970, JSONDateForm form);

// Runs a record reader, turning its first failure into the Decoded error.
template <typename T, typename Read>
Decoded<T> decodeWith(Read&& read) {
    try {
        return Decoded<T>(read());
    } catch (const DecodeFailure& failure) {
        return Decoded<T>(JSONDecodingError{failure.key, failure.message});
    }
}

}  // namespace detail
}  // namespace orvek::memory
