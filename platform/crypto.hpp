#pragma once
// Digests and randomness, on OpenSSL's libcrypto and the kernel's random source.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvek::platform {

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// Fills the buffer from the system's cryptographic random source; aborts the process if none answers
// (a program that cannot get randomness must not go on with a guessable token).
void randomBytes(std::span<std::uint8_t> out);

// `count` random bytes written as 2 × count lower-case hexadecimal digits.
std::string randomHex(std::size_t count);

// Lower-case hexadecimal of arbitrary bytes.
std::string hexLower(std::span<const std::uint8_t> bytes);

}  // namespace orvek::platform
