#pragma once
// The per-user folders that stand in for the desktop platform's own.

#include <filesystem>
#include <optional>
#include <string>

namespace orvek::platform {

// The user's home folder: $HOME, else the user database.
std::filesystem::path homeDirectory();

// The home folder of the named user from the user database (getpwnam_r); none for an unknown user, one
// without a home folder, or a lookup that fails.
std::optional<std::filesystem::path> homeDirectoryOfUser(const std::string& user);

// Stands in for the application-support folder: $XDG_DATA_HOME when set to an absolute path, else
// ~/.local/share. Not created here.
std::filesystem::path userDataDirectory();

// The per-user temporary folder: $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp (each only when set, non-empty
// and absolute).
std::filesystem::path userTemporaryDirectory();

}  // namespace orvek::platform
