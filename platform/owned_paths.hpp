#pragma once
// Folders and files checked for who owns them: what a path itself is (never what a link points at), the
// user this process runs as, and the plain creation and permission calls the private stores build on.
// Each call reports the error number of a failure rather than throwing, so callers keep their own texts.

#include <filesystem>
#include <optional>

namespace orvek::platform {

enum class LinkKind { regular, directory, socket, other };

// What lstat(2) says of the path itself.
struct LinkStatus {
    LinkKind kind = LinkKind::other;
    unsigned owner = 0;        // user id
    unsigned permissions = 0;  // the mode's permission bits (07777)
};

// The status of the path itself, without following a symbolic link; none when lstat fails, with its error
// number in `errorNumber` when given.
std::optional<LinkStatus> linkStatus(const std::filesystem::path& path, int* errorNumber = nullptr);

// Which file a path names: its device and inode, as lstat(2) says of the path itself.
struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the path itself, without following a symbolic link; none when lstat fails, with its error
// number in `errorNumber` when given.
std::optional<FileIdentity> linkIdentity(const std::filesystem::path& path, int* errorNumber = nullptr);

// Removes the path only while it still names the file `identity` names: true when it did, false when the
// path names another file, is gone, or cannot be removed. The look and the removal are two steps, so the
// caller keeps the path from being replaced in between (a socket's owner removes it while still listening).
bool removeFileIfSame(const std::filesystem::path& path, const FileIdentity& identity);

// The real user id of this process.
unsigned currentUserID();

// Creates one folder with `mode` (narrowed by the umask): 0, or the error number (EEXIST when it exists).
int makeFolder(const std::filesystem::path& folder, unsigned mode);

// Sets the path's permission bits exactly (chmod(2)): 0, or the error number.
int setPermissions(const std::filesystem::path& path, unsigned mode);

// Creates an empty file that did not exist, with `mode` (narrowed by the umask), and closes it at once: 0,
// or the error number (EEXIST when something is there already).
int createFileExclusively(const std::filesystem::path& path, unsigned mode);

}  // namespace orvek::platform
