#pragma once
// One folder opened for listing: the names it holds, each entry's own status and the regular files in it,
// read without following a symbolic link.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <dirent.h>

#include "platform/file_paths.hpp"
#include "platform/file_reading.hpp"

namespace orvek::platform {

enum class EntryKind { regularFile, directory, symbolicLink, other };

struct EntryStatus {
    EntryKind kind;
    std::int64_t size;        // of the entry itself (a link's own length, not its target's)
    std::int64_t mtimeNanos;  // modification time: seconds since 1970 times 1e9 plus the nanoseconds
    bool operator==(const EntryStatus&) const = default;
};

class DirectoryListing {
   public:
    // Why a folder could not be opened or listed: there is no real folder there to list (missing, not a
    // folder, a link on the way, no permission, a read that failed), or the process (or the system) has no
    // descriptor left for it.
    enum class Failure { unavailable, noDescriptors };

    // Opens the folder at `path` close-on-exec. With `followLink` false, a symbolic link at `path` itself is
    // refused, so a folder swapped for a link after it was seen is not entered.
    static std::variant<DirectoryListing, Failure> openFolder(const std::string& path, bool followLink);
    // openFolder, nullopt whatever the failure.
    static std::optional<DirectoryListing> open(const std::string& path, bool followLink);

    // Opens the subfolder `name` of this folder relative to this folder's own descriptor, close-on-exec: only
    // the entry itself is looked up, so whatever the path to this folder now leads to does not matter, and a
    // symbolic link at `name` is refused. `name` is one entry's name: "", ".", ".." and names holding "/" are
    // refused too. nullopt when it cannot be opened or is not a folder.
    std::optional<DirectoryListing> openSubfolder(const std::string& name) const;

    // Opens the folder `relativePath` below this one (names joined by "/"; "", "." and ".." refused), close-on-exec,
    // as a chain of openSubfolder calls would, name by name, with no symbolic link followed at any step and
    // no step up out of this folder; the folders on the way are only walked through, so they need not be
    // listable, only enterable, as on a path the kernel resolves. The kernel walks the whole path in one call
    // where it can; where it lacks that call (or a filter refuses it), the walk goes name by name, and a path
    // past PATH_MAX goes in pieces of whole names, each from the last. What each form keeps when folders move
    // while it walks:
    // - In one call, the kernel checks at the end that the folder opened still lies below this one, so a
    //   folder on the way that was moved out of this one is not entered.
    // - Name by name, nothing is checked at the end: a folder on the way moved out after the walk passed it
    //   takes the rest of the walk with it, and the folder opened may lie outside this one.
    // - In pieces, the kernel's check covers each piece only below the folder the piece before it opened: a
    //   folder of an earlier piece moved out is not noticed.
    std::variant<DirectoryListing, Failure> openDescendant(const std::string& relativePath) const;

    // The regular file `relativePath` (names joined by "/") below the folder at `folderPath`, found as
    // openDescendant finds a folder, and keeping what its form of the walk keeps: no symbolic link followed at
    // any step, the file's own name included, and no step up out of that folder. The folder itself is found by
    // its path (a link there is followed) and, like every folder on the way, only walked through: it need not
    // be listable, only enterable, as when the file is opened by its whole path. The file is opened for
    // reading, close-on-exec and without blocking, and judged by what was opened, as openRegularFile judges a
    // file: cannotOpen unless it is a regular file, tooLarge above `limit` bytes (also when it cannot be
    // opened for reading).
    static std::variant<OpenedFile, FileReadFailure> openDescendantFile(const std::string& folderPath,
                                                                        const std::string& relativePath,
                                                                        std::uint64_t limit);

    // Every name except "." and "..", hidden names included, in the file system's order; a failure when
    // reading the folder fails part way.
    std::variant<std::vector<std::string>, Failure> readNames();
    // readNames, nullopt whatever the failure.
    std::optional<std::vector<std::string>> names();

    // The status of the entry `name` inside this folder (lstat semantics); nullopt when it cannot be read
    // (it vanished, say).
    std::optional<EntryStatus> status(const std::string& name) const;

    // The regular file `name` inside this folder, read as readRegularFile reads one, except that a `name`
    // which is a symbolic link is refused (cannotOpen).
    std::variant<std::string, FileReadFailure> readFile(const std::string& name, std::size_t limit) const;

   private:
    struct Closer {
        void operator()(DIR* dir) const;
    };
    explicit DirectoryListing(DIR* dir) : dir_(dir) {}
    static std::variant<DirectoryListing, Failure> adopt(int fd);
    std::unique_ptr<DIR, Closer> dir_;
};

}  // namespace orvek::platform
