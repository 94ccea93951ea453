#pragma once
// The number tidying of the memory tool server's results: floating-point numbers written as the shortest
// decimal that reads back.

#include "platform/json.hpp"

namespace orvek::memory {

// Every finite floating-point number becomes the shortest decimal that reads back as the same double (0.7,
// never 0.69999999999999996; a whole value such as 1.0 is written as 1). Integers, Booleans, texts, nulls
// and non-finite numbers stay as they are.
orvek::platform::Json tidyDoubles(const orvek::platform::Json& value);

}  // namespace orvek::memory
