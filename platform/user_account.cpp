/*
 * Looks up the real user's entry with getpwuid_r, retrying with a larger buffer until the entry
 * fits or the size cap is reached.
 */
#include "platform/user_account.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orvek::platform {

std::optional<std::string> recordedLoginShell() {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? std::size_t(suggested) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // From the 16384-byte fallback, six doublings reach the 1 MiB cap; ERANGE at that size
        // ends in nullopt.
        if (error == ERANGE && buffer.size() < (std::size_t(1) << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error == EINTR) continue;
        if (error != 0 || found == nullptr || found->pw_shell == nullptr) return std::nullopt;
        return std::string(found->pw_shell);
    }
}

}  // namespace orvek::platform
