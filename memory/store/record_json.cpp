/*
 * Reads typed fields out of one JSON object and writes dates back in the matching form. The
 * optional readers look a key up through present() and then check its type, and the required
 * readers add only the test for absence. A value of the wrong type is an error even for an
 * optional field, and every failure is thrown as a DecodeFailure that says where it occurred.
 */
#include "memory/store/record_json.hpp"

#include <cmath>

#include "platform/date.hpp"

namespace orvek::memory::detail {

namespace platform = orvek::platform;

JSONFields::JSONFields(const Json& object, JSONDateForm form, std::string keyPrefix)
    : object_(object), form_(form), prefix_(std::move(keyPrefix)) {
    if (!object_.is_object()) {
        // The prefix ends in a separator that does not belong in the location, so a prefix
        // "origin." is reported as "origin".
        std::string where = prefix_.empty() ? std::string() : prefix_.substr(0, prefix_.size() - 1);
        throw DecodeFailure{where, "expected an object"};
    }
}

void JSONFields::fail(std::string_view key, std::string message) const {
    // Always throws, which is why callers can dereference their value right after the check
    // without a return.
    throw DecodeFailure{keyPath(key), std::move(message)};
}

const Json* JSONFields::present(std::string_view key) const {
    const Json* member = platform::jsonMember(object_, key);
    // An explicit null counts as absent: optional readers return nothing and required ones report
    // "missing" rather than a wrong type.
    if (member == nullptr || member->is_null()) return nullptr;
    return member;
}

std::optional<std::string> JSONFields::optionalText(std::string_view key) const {
    const Json* member = present(key);
    if (member == nullptr) return std::nullopt;
    const std::string* text = platform::jsonString(*member);
    if (text == nullptr) fail(key, "expected a string");
    return *text;
}

std::string JSONFields::requiredText(std::string_view key) const {
    auto value = optionalText(key);
    if (!value) fail(key, "missing");
    return *value;
}

std::optional<double> JSONFields::optionalNumber(std::string_view key) const {
    const Json* member = present(key);
    if (member == nullptr) return std::nullopt;
    auto number = platform::jsonNumber(*member);
    if (!number) fail(key, "expected a number");
    return number;
}

double JSONFields::requiredNumber(std::string_view key) const {
    auto value = optionalNumber(key);
    if (!value) fail(key, "missing");
    return *value;
}

std::optional<bool> JSONFields::optionalBool(std::string_view key) const {
    const Json* member = present(key);
    if (member == nullptr) return std::nullopt;
    auto flag = platform::jsonBool(*member);
    if (!flag) fail(key, "expected a Boolean");
    return flag;
}

bool JSONFields::requiredBool(std::string_view key) const {
    auto value = optionalBool(key);
    if (!value) fail(key, "missing");
    return *value;
}

std::optional<std::int64_t> JSONFields::optionalInt64(std::string_view key) const {
    const Json* member = present(key);
    if (member == nullptr) return std::nullopt;
    auto number = platform::jsonInt64(*member);
    // A number that jsonInt64 does not accept fails here; it is not rounded to fit.
    if (!number) fail(key, "expected an integer");
    return number;
}

std::int64_t JSONFields::requiredInt64(std::string_view key) const {
    auto value = optionalInt64(key);
    if (!value) fail(key, "missing");
    return *value;
}

double JSONFields::date(std::string_view key, const Json& value) const {
    // In this form a text is refused, even a valid ISO 8601 date; the other form accepts both
    // numbers and text.
    if (form_ == JSONDateForm::secondsSince1970) {
        auto seconds = platform::jsonNumber(value);
        if (!seconds) fail(key, "expected a date as seconds since 1970");
        return *seconds;
    }
    // The writer of this form puts an instant that ISO 8601 text cannot carry as its number of seconds.
    if (auto seconds = platform::jsonNumber(value)) return *seconds;
    const std::string* text = platform::jsonString(value);
    if (text == nullptr) fail(key, "expected an ISO 8601 date");
    auto seconds = platform::parseISO8601(*text);
    if (!seconds) fail(key, "expected an ISO 8601 date");
    return *seconds;
}

std::optional<double> JSONFields::optionalDate(std::string_view key) const {
    const Json* member = present(key);
    if (member == nullptr) return std::nullopt;
    // Absence is settled before date() runs, so date() only ever sees a value that is present and
    // not null.
    return date(key, *member);
}

double JSONFields::requiredDate(std::string_view key) const {
    auto value = optionalDate(key);
    if (!value) fail(key, "missing");
    return *value;
}

Json dateJSON(double secondsSince1970, JSONDateForm form) {
    if (form == JSONDateForm::iso8601) {
        // When the instant cannot be formatted as text, control falls through to the plain number.
        // JSONFields::date accepts a number in the ISO form too, so such a value can still be read
        // back.
        if (auto text = platform::formatISO8601(secondsSince1970)) return Json(*text);
    }
    return Json(secondsSince1970);
}

}  // namespace orvek::memory::detail
