/*
 * Hashes bytes with SHA-256, draws random bytes and writes either as hexadecimal text through
 * hexLower. Both sources end the process when they fail, so callers get no error to handle.
 */
#include "platform/crypto.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <openssl/evp.h>

namespace orvek::platform {

std::string hexLower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high half comes first: 0xa7 becomes "a7".
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        // Only an unusable libcrypto gets here; a wrong digest would silently corrupt every key made from it.
        std::fputs("orvek: SHA-256 is unavailable\n", stderr);
        std::abort();
    }
    return hexLower(std::span<const std::uint8_t>(digest, length));
}

void randomBytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked, or be interrupted by a signal before any
    // arrive, so the loop goes on from `filled` until the buffer is full; an empty buffer makes no
    // call.
    while (filled < out.size()) {
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n > 0) {
            filled += std::size_t(n);
        } else if (n < 0 && errno != EINTR) {
            std::fputs("orvek: the system's random source is unavailable\n", stderr);
            std::abort();
        }
    }
}

std::string randomHex(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    randomBytes(bytes);
    return hexLower(bytes);
}

}  // namespace orvek::platform
