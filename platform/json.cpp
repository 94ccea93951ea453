#include "platform/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/text.hpp"

namespace orvek::platform {

namespace {

// A number text is a binary value of this subtype holding the number's bytes: JSON text never yields
// binary values, so nothing else can be taken for one.
constexpr std::uint8_t numberTextSubtype = 'N';

Json makeNumberText(std::string_view text) {
    return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), numberTextSubtype);
}

// What a value holds that the writer cannot put into JSON as it stands.
struct Findings {
    bool nonFinite = false;    // NaN or an infinity (nlohmann would write null)
    bool discarded = false;    // a parse failure marker that reached the writer
    bool numberTexts = false;  // binary values, which nlohmann would write as objects
};

// Looks for non-finite numbers with an explicit stack, so that no nesting depth can exhaust the call stack.
// Strings are left to the dump, which checks their UTF-8 anyway.
Findings scan(const Json& root) {
    Findings found;
    std::vector<const Json*> pending;
    auto visit = [&](const Json& value) {
        switch (value.type()) {
            case Json::value_t::number_float:
                if (!std::isfinite(value.get_ref<const Json::number_float_t&>())) found.nonFinite = true;
                break;
            case Json::value_t::discarded:
                found.discarded = true;
                break;
            case Json::value_t::binary:
                found.numberTexts = true;
                break;
            case Json::value_t::array:
            case Json::value_t::object:
                pending.push_back(&value);
                break;
            default:
                break;
        }
    };
    visit(root);
    while (!pending.empty()) {
        const Json* value = pending.back();
        pending.pop_back();
        if (value->is_array()) {
            for (const auto& element : value->get_ref<const Json::array_t&>()) visit(element);
        } else {
            for (const auto& member : value->get_ref<const Json::object_t&>()) visit(member.second);
        }
    }
    return found;
}

// A copy with every text (keys too) repaired to valid UTF-8 and every non-finite number or discarded value
// turned into null. Built with an explicit stack of (source, destination) pairs.
Json repaired(const Json& root) {
    auto fixScalar = [](const Json& value) -> Json {
        switch (value.type()) {
            case Json::value_t::string:
                return repairUTF8(value.get_ref<const std::string&>());
            case Json::value_t::number_float:
                return std::isfinite(value.get_ref<const Json::number_float_t&>()) ? value : Json(nullptr);
            case Json::value_t::discarded:
                return nullptr;
            default:
                return value;
        }
    };
    if (!root.is_structured()) return fixScalar(root);

    Json result = root.is_array() ? Json::array() : Json::object();
    std::vector<std::pair<const Json*, Json*>> pending{{&root, &result}};
    while (!pending.empty()) {
        auto [source, target] = pending.back();
        pending.pop_back();
        if (source->is_array()) {
            const auto& elements = source->get_ref<const Json::array_t&>();
            auto& out = target->get_ref<Json::array_t&>();
            out.reserve(elements.size());
            for (const auto& element : elements) {
                if (element.is_structured()) {
                    out.emplace_back(element.is_array() ? Json::array() : Json::object());
                } else {
                    out.emplace_back(fixScalar(element));
                }
            }
            // The array is complete now, so the addresses of its elements are stable.
            for (std::size_t i = 0; i < elements.size(); ++i) {
                if (elements[i].is_structured()) pending.emplace_back(&elements[i], &out[i]);
            }
        } else {
            auto& out = target->get_ref<Json::object_t&>();
            for (const auto& [key, element] : source->get_ref<const Json::object_t&>()) {
                // Two keys may repair to the same text; the later one (in byte order) wins, as in any object
                // built by assignment.
                Json& slot = out[repairUTF8(key)];
                if (element.is_structured()) {
                    slot = element.is_array() ? Json::array() : Json::object();
                    pending.emplace_back(&element, &slot);  // std::map nodes never move
                } else {
                    slot = fixScalar(element);
                }
            }
        }
    }
    return result;
}

// The compact text with every "/" written as "\/". In compact output a "/" can only stand inside a string.
std::string escapeSlashes(std::string text) {
    std::size_t slashes = 0;
    for (char c : text) slashes += (c == '/');
    if (slashes == 0) return text;
    std::string out;
    out.resize(text.size() + slashes);
    char* write = out.data();
    const char* read = text.data();
    const char* stop = read + text.size();
    while (read < stop) {
        const void* hit = std::memchr(read, '/', static_cast<std::size_t>(stop - read));
        const char* next = hit ? static_cast<const char*>(hit) : stop;
        std::memcpy(write, read, static_cast<std::size_t>(next - read));
        write += next - read;
        read = next;
        if (read < stop) {
            *write++ = '\\';
            *write++ = '/';
            ++read;
        }
    }
    return out;
}

// The compact text of a value that holds number texts: nlohmann writes each key and every other scalar,
// the number texts go in as they are. Walks the value with an explicit stack; throws what dump throws.
std::string dumpWithNumberTexts(const Json& root) {
    struct Frame {
        const Json* container;
        Json::object_t::const_iterator member = {};
        std::size_t index = 0;
    };
    std::string out;
    std::vector<Frame> stack;
    auto enter = [&](const Json& value) {
        if (value.is_object()) {
            out += '{';
            stack.push_back({&value, value.get_ref<const Json::object_t&>().begin()});
        } else if (value.is_array()) {
            out += '[';
            stack.push_back({&value});
        } else if (auto text = numberTextOf(value)) {
            out += *text;
        } else {
            out += value.dump();
        }
    };
    enter(root);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.container->is_object()) {
            const auto& members = frame.container->get_ref<const Json::object_t&>();
            if (frame.member == members.end()) {
                out += '}';
                stack.pop_back();
                continue;
            }
            if (frame.member != members.begin()) out += ',';
            const auto& [key, value] = *frame.member++;
            out += Json(key).dump();
            out += ':';
            enter(value);  // may move the frame
        } else {
            const auto& elements = frame.container->get_ref<const Json::array_t&>();
            if (frame.index == elements.size()) {
                out += ']';
                stack.pop_back();
                continue;
            }
            if (frame.index > 0) out += ',';
            enter(elements[frame.index++]);  // may move the frame
        }
    }
    return out;
}

// nlohmann reports a string that is not valid UTF-8 as type_error 316.
constexpr int invalidUTF8Error = 316;

}  // namespace

std::optional<std::string> writeJSON(const Json& value, Unencodable policy) {
    try {
        const Findings found = scan(value);
        if ((found.nonFinite || found.discarded) && policy == Unencodable::fail) return std::nullopt;
        auto dump = [&](const Json& v) { return found.numberTexts ? dumpWithNumberTexts(v) : v.dump(); };
        if (found.discarded) return escapeSlashes(dump(repaired(value)));
        try {
            // nlohmann already writes null for non-finite numbers, which is what replace asks for.
            return escapeSlashes(dump(value));
        } catch (const Json::type_error& error) {
            if (error.id != invalidUTF8Error || policy == Unencodable::fail) return std::nullopt;
        }
        return escapeSlashes(dump(repaired(value)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// The deepest nesting of arrays and objects outside strings, stopping early once it passes `limit`. Brackets
// inside strings (with their escapes) do not count. Unbalanced input is left for the parser to reject.
bool nestingWithin(std::string_view text, int limit) {
    int depth = 0;
    const char* p = text.data();
    const char* const stop = p + text.size();
    while (p < stop) {
        const char c = *p++;
        if (c == '"') {
            // Skip to the closing quote, jumping over escaped characters.
            while (p < stop) {
                const char s = *p++;
                if (s == '\\') {
                    if (p < stop) ++p;
                } else if (s == '"') {
                    break;
                }
            }
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return true;
}

// Builds the value from nlohmann's parse events as its own parser does (the last of duplicate keys wins),
// except that a number its double would write differently is kept as a number text.
class ExactBuilder {
   public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(number_integer_t value) { return put(value); }
    bool number_unsigned(number_unsigned_t value) { return put(value); }
    bool number_float(number_float_t value, const string_t& text) {
        Json number(value);
        if (number.dump() == text) return put(std::move(number));
        return put(makeNumberText(text));
    }
    bool string(string_t& value) { return put(std::move(value)); }
    bool binary(binary_t& value) { return put(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(string_t& key) {
        key_ = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    Json root;

   private:
    // Only the innermost open container grows, so the pointers to the open ones stay valid.
    Json* place(Json value) {
        if (open_.empty()) {
            root = std::move(value);
            return &root;
        }
        Json& container = *open_.back();
        if (container.is_array()) {
            auto& elements = container.get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        Json& slot = container.get_ref<Json::object_t&>()[key_];
        slot = std::move(value);
        return &slot;
    }
    bool put(Json value) {
        place(std::move(value));
        return true;
    }
    bool open(Json value) {
        open_.push_back(place(std::move(value)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    std::vector<Json*> open_;
    std::string key_;
};

}  // namespace

std::optional<Json> parseJSON(std::string_view text, int maxDepth, NumberTexts numbers) {
    // nlohmann's reader takes a NUL byte for the end of its input and would accept whatever follows.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    if (!nestingWithin(text, maxDepth < 0 ? 0 : maxDepth)) return std::nullopt;
    try {
        if (numbers == NumberTexts::exact) {
            ExactBuilder builder;
            if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
            return std::move(builder.root);
        }
        Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The code unit of the four hex digits at `at`, or nullopt.
std::optional<unsigned> hexUnit(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned unit = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 4, unit, 16);
    if (error != std::errc() || end != text.data() + at + 4) return std::nullopt;
    return unit;
}

// Whether the JSON number `token` (grammar already checked) is too large in magnitude for a double. Its
// decimal order (where its first significant digit stands) tells overflow from underflow, which the parser
// reads as zero or a tiny double.
bool overflowsDouble(std::string_view token) {
    std::string_view digits = token;
    if (digits.front() == '-') digits.remove_prefix(1);
    double value = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc::result_out_of_range)
        return false;

    const std::size_t exponentAt = digits.find_first_of("eE");
    std::int64_t exponent = 0;
    if (exponentAt != std::string_view::npos) {
        std::size_t at = exponentAt + 1;
        const bool negative = digits[at] == '-';
        if (digits[at] == '-' || digits[at] == '+') ++at;
        // Saturated far beyond any double's range: only the sign of the order below matters.
        for (; at < digits.size(); ++at) exponent = std::min<std::int64_t>(exponent * 10 + (digits[at] - '0'), 1000000000);
        if (negative) exponent = -exponent;
    }
    const std::string_view mantissa = digits.substr(0, exponentAt);
    const std::size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    if (whole != "0") return exponent + static_cast<std::int64_t>(whole.size()) > 0;
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    const std::size_t leadingZeros = fraction.find_first_not_of('0');
    return leadingZeros != std::string_view::npos && exponent - static_cast<std::int64_t>(leadingZeros) > 0;
}

// The text with what the grammar allows but the parser refuses rewritten into what it reads: numbers beyond a
// double's range as the largest double of their sign, escaped surrogates without their pair as U+FFFD.
// nullopt when there is nothing of the kind. Every rewrite swaps one number for another, or one escape for
// another inside the same string, so the text is JSON afterwards exactly when it was before.
std::optional<std::string> withinParserRange(std::string_view text) {
    std::string out;
    std::size_t copied = 0;  // text before this is in `out`
    bool changed = false;
    auto replace = [&](std::size_t at, std::size_t length, std::string_view with) {
        changed = true;
        out.append(text.substr(copied, at - copied));
        out.append(with);
        copied = at + length;
    };
    auto isSurrogate = [](unsigned unit, unsigned low) { return unit >= low && unit <= low + 0x3FF; };
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            ++at;
            while (at < text.size() && text[at] != '"') {
                if (text[at] != '\\') {
                    ++at;
                    continue;
                }
                std::optional<unsigned> unit;
                if (at + 1 < text.size() && text[at + 1] == 'u') unit = hexUnit(text, at + 2);
                if (!unit) {
                    at += 2;  // any other escape, or a bad one the parser rejects
                    continue;
                }
                if (isSurrogate(*unit, 0xD800) && at + 12 <= text.size() && text[at + 6] == '\\' &&
                    text[at + 7] == 'u') {
                    if (std::optional<unsigned> next = hexUnit(text, at + 8); next && isSurrogate(*next, 0xDC00)) {
                        at += 12;  // a proper pair
                        continue;
                    }
                }
                if (isSurrogate(*unit, 0xD800) || isSurrogate(*unit, 0xDC00)) replace(at, 6, "\\ufffd");
                at += 6;
            }
            ++at;
        } else if (c == '-' || isDigit(c)) {
            // One number by the grammar's own rule: an integer part, then a fraction and an exponent when they
            // have digits. Whatever does not fit is left to the parser.
            std::size_t end = at + (c == '-');
            if (end < text.size() && text[end] == '0') {
                ++end;
            } else {
                while (end < text.size() && isDigit(text[end])) ++end;
            }
            if (end == at + (c == '-')) {
                at = std::max(end, at + 1);
                continue;
            }
            if (end + 1 < text.size() && text[end] == '.' && isDigit(text[end + 1])) {
                end += 2;
                while (end < text.size() && isDigit(text[end])) ++end;
            }
            if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
                std::size_t digits = end + 1;
                if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) ++digits;
                if (digits < text.size() && isDigit(text[digits])) {
                    end = digits;
                    while (end < text.size() && isDigit(text[end])) ++end;
                }
            }
            if (overflowsDouble(text.substr(at, end - at)))
                replace(at, end - at, c == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308");
            at = end;
        } else {
            ++at;
        }
    }
    if (!changed) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

}  // namespace

std::optional<Json> parseJSONTolerant(std::string_view text, int maxDepth) {
    if (std::optional<Json> value = parseJSON(text, maxDepth)) return value;
    std::optional<std::string> rewritten = withinParserRange(text);
    if (!rewritten) return std::nullopt;
    return parseJSON(*rewritten, maxDepth);
}

std::optional<Json> jsonNumberText(std::string_view text) {
    if (text.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
    auto value = parseJSON(text, 0, NumberTexts::exact);
    if (!value || !(value->is_number() || numberTextOf(*value))) return std::nullopt;
    return value;
}

std::optional<std::string_view> numberTextOf(const Json& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != numberTextSubtype) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<Json> exactMember(std::string_view objectText, std::string_view key) {
    auto value = parseJSON(objectText, maxJSONDepth, NumberTexts::exact);
    const Json* member = value ? jsonMember(*value, key) : nullptr;
    if (member == nullptr) return std::nullopt;
    return *member;
}

std::optional<bool> jsonBool(const Json& value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

std::optional<std::int64_t> jsonInt64(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(n);
    }
    return std::nullopt;
}

std::optional<std::int64_t> jsonWholeNumber(const Json& value) {
    if (value.is_number_integer()) return jsonInt64(value);
    std::optional<double> number = jsonNumber(value);
    if (!number || *number != std::trunc(*number)) return std::nullopt;
    // [-2^63, 2^63): comparisons that are false for NaN and the infinities.
    if (!(*number >= -9223372036854775808.0 && *number < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

std::optional<std::uint64_t> jsonUInt64(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

std::optional<double> jsonNumber(const Json& value) {
    if (auto text = numberTextOf(value)) {
        double number = 0;
        auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
        if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
        return number;
    }
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

const std::string* jsonString(const Json& value) { return value.get_ptr<const std::string*>(); }

const Json* jsonMember(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto& members = object.get_ref<const Json::object_t&>();
    const auto found = members.find(key);
    return found == members.end() ? nullptr : &found->second;
}

}  // namespace orvek::platform
