/*
 * Creates a uniquely named directory on construction and removes its tree on destruction, passing
 * error codes so that a failed cleanup step does not throw.
 */
#include "tests/support/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/folders.hpp"

namespace orvek::testing {

TempDir::TempDir(std::string_view prefix) {
    std::string pattern = (platform::userTemporaryDirectory() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Give back any permissions a test took away, so that everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // A directory is reported before it is entered, so owner access is back when increment
        // opens it. Symbolic links are skipped because permissions follows them and would change
        // the target, possibly outside this tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace orvek::testing
