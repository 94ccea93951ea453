#include "project/detect/folder_scanner.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "platform/directory_listing.hpp"

namespace orvek::project {

const std::set<std::string, std::less<>>& FolderScanner::skippedDirectories() {
    static const std::set<std::string, std::less<>> names = {
        "node_modules", ".git",  ".next",    ".svelte-kit", ".astro", ".turbo",       ".cache",        ".vite",
        "coverage",     ".venv", "venv",     "__pycache__", "dist",   "build",        "out",           ".parcel-cache",
    };
    return names;
}

FolderSnapshot FolderScanner::snapshot(const std::filesystem::path& root, const Now& now) {
    return snapshot(root, now, maxFiles, timeBudget);
}

namespace {

// A folder waiting to be listed.
struct PendingFolder {
    std::string path;  // relative to the root; empty for the root itself
    std::size_t depth = 0;
};

using Listing = platform::DirectoryListing;

// Opens `folder` from the folders on the way to it, never by a path from the root: from its parent's listing
// when that was kept, else from the deepest kept one, the kernel walking the names in between. Either way no
// step follows a link or leaves the folder it starts from, so the walk only ever goes from a folder into a
// real folder found in it, however the paths change meanwhile.
std::variant<Listing, Listing::Failure> openFromWay(const PendingFolder& folder,
                                                        const std::vector<std::optional<Listing>>& way) {
    const std::size_t parent = folder.depth - 1;
    std::size_t kept = parent;
    while (kept > 0 && !way[kept]) --kept;
    if (!way[kept]) return Listing::Failure::unavailable;
    // Names never hold "/", so the path's components are the names on the way; skip the first `kept`.
    std::size_t from = 0;
    for (std::size_t i = 0; i < kept; ++i) from = folder.path.find('/', from) + 1;
    return way[kept]->openDescendant(folder.path.substr(from));
}

}  // namespace

FolderSnapshot FolderScanner::snapshot(const std::filesystem::path& root, const Now& now, std::size_t fileLimit,
                                       Clock::duration budget) {
    const Clock::time_point start = now();
    const std::string rootPath = root.string();
    const auto& skipped = skippedDirectories();

    // Entries are gathered first and hashed once at the end, into a table sized for them: cheaper than
    // growing the table as the walk goes. Each path is met once, so there are no duplicates.
    std::vector<std::pair<std::string, FileStamp>> found;
    auto finish = [&found](bool truncated) {
        FolderSnapshot result;
        result.truncated = truncated;
        result.files.reserve(found.size());
        for (auto& [path, stamp] : found) result.files.emplace(std::move(path), stamp);
        return result;
    };
    // The listings of the folders on the way from the root to the one being listed, by depth, each kept
    // while subfolders of it wait (down to keptOpenDepth). Depth first, the parent of the next folder to
    // list is always on this way.
    std::vector<std::optional<Listing>> way;
    std::vector<PendingFolder> stack{PendingFolder{}};
    while (!stack.empty()) {
        const PendingFolder folder = std::move(stack.back());
        stack.pop_back();
        if (now() - start > budget) return finish(true);

        // The root may itself be reached through a link and is opened once, by its path; every other folder
        // is opened from the folder it was seen in.
        const bool isRoot = folder.depth == 0;
        way.resize(folder.depth);
        std::optional<Listing> listing;
        if (isRoot) {
            listing = Listing::open(rootPath, true);
        } else {
            auto opened = openFromWay(folder, way);
            if (std::holds_alternative<Listing::Failure>(opened) &&
                std::get<Listing::Failure>(opened) == Listing::Failure::noDescriptors) {
                // The folders kept open cost one descriptor each: with none left, let all go but the root's and
                // open this one from there, so that a process short of descriptors still sees every folder.
                for (std::size_t depth = 1; depth < way.size(); ++depth) way[depth].reset();
                opened = openFromWay(folder, way);
            }
            if (Listing* open = std::get_if<Listing>(&opened)) listing = std::move(*open);
        }
        if (!listing) continue;
        std::optional<std::vector<std::string>> names = listing->names();
        if (!names) continue;
        std::sort(names->begin(), names->end());

        bool subfolders = false;
        for (std::string& name : *names) {
            std::optional<platform::EntryStatus> status = listing->status(name);
            if (!status) continue;
            switch (status->kind) {
                case platform::EntryKind::directory:
                    if (!skipped.contains(name)) {
                        stack.push_back({isRoot ? std::move(name) : folder.path + "/" + name, folder.depth + 1});
                        subfolders = true;
                    }
                    break;
                case platform::EntryKind::regularFile:
                case platform::EntryKind::symbolicLink:
                    if (found.size() >= fileLimit) return finish(true);
                    found.emplace_back(isRoot ? std::move(name) : folder.path + "/" + name,
                                       FileStamp{status->size, status->mtimeNanos});
                    break;
                case platform::EntryKind::other:
                    break;
            }
        }
        if (subfolders && folder.depth < keptOpenDepth) way.push_back(std::move(listing));
    }
    return finish(false);
}

std::vector<std::string> FolderScanner::changes(const FolderSnapshot& old, const FolderSnapshot& now,
                                                std::int64_t limit) {
    std::vector<const std::string*> counted;
    for (const auto& [path, stamp] : now.files) {
        auto before = old.files.find(path);
        if (before == old.files.end() ? !old.truncated : before->second != stamp) counted.push_back(&path);
    }
    if (!now.truncated) {
        for (const auto& [path, stamp] : old.files)
            if (!now.files.contains(path)) counted.push_back(&path);
    }

    const std::size_t keep = limit <= 0 ? 0 : std::min(counted.size(), static_cast<std::size_t>(limit));
    auto byText = [](const std::string* a, const std::string* b) { return *a < *b; };
    // Only the first `keep` need to be in order.
    std::partial_sort(counted.begin(), counted.begin() + static_cast<std::ptrdiff_t>(keep), counted.end(), byText);
    std::vector<std::string> paths;
    paths.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) paths.push_back(*counted[i]);
    return paths;
}

}  // namespace orvek::project
