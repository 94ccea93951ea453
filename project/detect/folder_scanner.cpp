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

FolderSnapshot FolderScanner::snapshot(const std::filesystem::path& root, const Now& now, std::size_t fileLimit,
                                       Clock::duration budget) {
    using Listing = platform::DirectoryListing;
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
    // A folder that cannot be opened or listed is skipped, unless only for want of a descriptor: it is there
    // but cannot be seen, so the walk stops, truncated.
    auto outOfDescriptors = [](const auto& result) {
        const auto* failure = std::get_if<Listing::Failure>(&result);
        return failure != nullptr && *failure == Listing::Failure::noDescriptors;
    };
    // The root stays open for the whole walk; it is the only folder that does.
    std::optional<Listing> rootListing;
    // Folders waiting to be listed, by path relative to the root; the root itself is the empty path.
    std::vector<std::string> stack{std::string()};
    while (!stack.empty()) {
        const std::string folder = std::move(stack.back());
        stack.pop_back();
        if (now() - start > budget) return finish(true);

        // The root may itself be reached through a link and is opened once, by its path. Every other folder
        // is opened from the root by its relative path, now, with no link followed on the way: what was seen
        // of it earlier does not count, so a folder moved out of the root since is not walked on, and one
        // swapped for a link is not entered.
        const bool isRoot = folder.empty();
        auto opened = isRoot ? Listing::openFolder(rootPath, true) : rootListing->openDescendant(folder);
        if (outOfDescriptors(opened)) return finish(true);
        Listing* listing = std::get_if<Listing>(&opened);
        if (listing == nullptr) continue;
        auto read = listing->readNames();
        if (outOfDescriptors(read)) return finish(true);
        std::vector<std::string>* names = std::get_if<std::vector<std::string>>(&read);
        if (names == nullptr) continue;
        std::sort(names->begin(), names->end());

        for (std::string& name : *names) {
            std::optional<platform::EntryStatus> status = listing->status(name);
            if (!status) continue;
            switch (status->kind) {
                case platform::EntryKind::directory:
                    if (!skipped.contains(name)) stack.push_back(isRoot ? std::move(name) : folder + "/" + name);
                    break;
                case platform::EntryKind::regularFile:
                case platform::EntryKind::symbolicLink:
                    if (found.size() >= fileLimit) return finish(true);
                    found.emplace_back(isRoot ? std::move(name) : folder + "/" + name,
                                       FileStamp{status->size, status->mtimeNanos});
                    break;
                case platform::EntryKind::other:
                    break;
            }
        }
        if (isRoot) rootListing = std::move(*listing);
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
