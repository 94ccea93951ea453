#pragma once
// Private files of the current user: a folder only its owner can enter, and files in it replaced whole
// through a private temporary file, so that a reader never finds a half-written file under its name.

#include <filesystem>
#include <string>
#include <string_view>

namespace orvek::platform {

// Creates the folder and every missing parent (each new one with mode 0700), then sets the folder itself
// to 0700 even when it existed with wider permissions. A symbolic link in the folder's own place is refused
// (ELOOP), and what it names is left as it is. Throws std::filesystem::filesystem_error.
void makePrivateFolder(const std::filesystem::path& folder);

// Writes `bytes` to a new file "." + a fresh UUID + ".tmp" in `folder`, created exclusively with mode 0600,
// and renames it onto `folder / name`. When writing, closing or renaming fails, the temporary file is
// removed and std::filesystem::filesystem_error carries the failing call's error number. The data is not
// forced to disk: the rename alone keeps readers from a partial file while the machine runs.
void replaceFileAtomically(const std::filesystem::path& folder, const std::string& name, std::string_view bytes);

// Removes a file; a missing file is not an error. False when it exists and cannot be removed.
bool removeFile(const std::filesystem::path& path);

// This process's pid and process group.
int currentProcessID();
int currentProcessGroup();

}  // namespace orvek::platform
