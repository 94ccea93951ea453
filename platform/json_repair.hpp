#pragma once
// UTF-8 repair of a whole JSON value, for values that must be written even when a text in them (a failure's
// description, a stored text) holds bytes that are not UTF-8.

#include "platform/json.hpp"

namespace orvek::platform {

// Every text, and every object key, with each ill-formed UTF-8 sequence replaced by U+FFFD; numbers, even
// non-finite ones, Booleans and nulls are left alone. Of two keys that repair to the same text the later one
// (in byte order) wins.
Json repairedTexts(const Json& value);

}  // namespace orvek::platform
