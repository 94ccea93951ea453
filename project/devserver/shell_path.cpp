/*
 * Works out the folders to search for commands by having the user's shell print its PATH. A call
 * to resolve runs the login shell through query, which starts the process and hands its output to
 * parse; split and merge then turn the text into a list without duplicates, and the fallback
 * folders go last. A second, interactive query follows only when a named tool is not in the
 * folders found so far. Both answers are kept in the object under one lock.
 */
#include "project/devserver/shell_path.hpp"

#include <filesystem>
#include <set>

#include "platform/environment.hpp"
#include "platform/executable_file.hpp"
#include "platform/folders.hpp"
#include "platform/text.hpp"
#include "platform/user_account.hpp"
#include "project/devserver/process_group.hpp"

namespace orvek::project {

namespace {

constexpr std::size_t maxShellOutput = 262144;
constexpr double shellReadGrace = 0.1;
constexpr double sharedTimeout = 5.0;

// The length of the line ending at `at`, or 0: line feed, vertical tab, form feed, carriage return,
// U+0085, U+2028 and U+2029.
std::size_t lineEndLength(std::string_view text, std::size_t at) {
    const char c = text[at];
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
    // Near the end of the text substr yields fewer bytes, so a sequence cut short just compares
    // unequal. `at` itself must be inside the text.
    if (text.substr(at, 2) == "\xC2\x85") return 2;
    if (text.substr(at, 3) == "\xE2\x80\xA8" || text.substr(at, 3) == "\xE2\x80\xA9") return 3;
    return 0;
}

}  // namespace

const std::vector<std::string>& ShellPath::fallbackDirectories() {
    static const std::vector<std::string> directories = [] {
        const std::string home = platform::homeDirectory().string();
        // A home of "/" gives "/.local/bin", not "//.local/bin".
        return std::vector<std::string>{home + (home.ends_with('/') ? "" : "/") + ".local/bin",
                                        "/opt/homebrew/bin",
                                        "/usr/local/bin",
                                        "/usr/bin",
                                        "/bin",
                                        "/usr/sbin",
                                        "/sbin"};
    }();
    return directories;
}

ShellPath& ShellPath::shared() {
    // Built once, on first use: the shell and environment are those of that moment, and later
    // changes to either go unseen.
    static ShellPath instance(userShell(), sharedTimeout, platform::processEnvironment(), fallbackDirectories());
    return instance;
}

ShellPath::ShellPath(std::optional<std::string> shell, double timeout,
                     std::map<std::string, std::string> baseEnvironment, std::vector<std::string> fallbackDirectories)
    : shell_(shell ? std::move(*shell) : userShell()),
      timeout_(timeout),
      baseEnvironment_(std::move(baseEnvironment)),
      fallbackDirectories_(std::move(fallbackDirectories)) {}

int ShellPath::queries() const {
    // Waits while another thread is in resolve, which holds this lock even while a shell runs.
    std::scoped_lock held(lock_);
    return queries_;
}

std::vector<std::string> ShellPath::resolve(const std::optional<std::string>& tool) {
    std::scoped_lock held(lock_);
    // The outer optional says whether the shell was asked, the inner one whether it answered. A
    // failed query is therefore remembered too, and not repeated at the cost of another timeout.
    if (!loginResult_) loginResult_ = query("-lc");

    std::vector<std::string> dirs;
    if (*loginResult_) {
        dirs = split(**loginResult_);
    } else if (auto path = baseEnvironment_.find("PATH"); path != baseEnvironment_.end()) {
        dirs = split(path->second);
    }

    // The fallback folders are not looked at here, so a tool found only in one of them still
    // causes the interactive query.
    if (tool && tool->find('/') == std::string::npos && !which(*tool, dirs)) {
        if (!interactiveResult_) interactiveResult_ = query("-ilc");
        // Interactive folders come first: "/x/bin:/usr/bin" over a login "/usr/bin:/bin" gives
        // /x/bin, /usr/bin, /bin.
        if (*interactiveResult_ && !(*interactiveResult_)->empty()) dirs = merge(split(**interactiveResult_), dirs);
    }
    return merge(dirs, fallbackDirectories_);
}

std::vector<std::string> ShellPath::resolveShared(const std::optional<std::string>& tool) {
    return shared().resolve(tool);
}

std::string ShellPath::userShell() { return userShell(platform::recordedLoginShell()); }

std::string ShellPath::userShell(const std::optional<std::string>& recorded) {
    if (recorded && recorded->starts_with('/') && platform::isExecutableFile(*recorded)) return *recorded;
    // The desktop platform's default shell; this system may not have it.
    if (platform::isExecutableFile("/bin/zsh")) return "/bin/zsh";
    return "/bin/sh";
}

std::optional<std::string> ShellPath::which(std::string_view name, const std::vector<std::string>& directories) {
    // A slash must be refused because appending an absolute name to a path would replace the
    // folder altogether.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    for (const std::string& directory : directories) {
        // Relative entries would depend on the current working directory.
        if (!directory.starts_with('/')) continue;
        std::string candidate = (std::filesystem::path(directory) / name).string();
        if (platform::isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> ShellPath::query(std::string_view flags) {
    // Counts attempts, failed ones included. The caller holds lock_.
    ++queries_;
    std::map<std::string, std::string> environment = baseEnvironment_;
    environment["TERM"] = "dumb";
    // The marker becomes part of printf's format inside single quotes, so it must contain no
    // quote, percent sign or backslash.
    const std::vector<std::string> argv = {shell_, std::string(flags),
                                           "printf '" + std::string(sentinel) + "%s\\n' \"$PATH\""};
    // Done once the marked line has ended, well before the shell closes its output.
    const auto isComplete = [](std::string_view output) {
        const std::size_t marked = output.find(sentinel);
        return marked != std::string_view::npos && output.find('\n', marked + sentinel.size()) != std::string_view::npos;
    };
    // The exit status is not looked at: what a failed or cut-off run printed is read like any other output.
    auto captured = ProcessGroup::runCapturing(argv, platform::homeDirectory(), environment, timeout_, maxShellOutput,
                                               shellReadGrace, isComplete);
    if (!captured) return std::nullopt;
    // The repaired text is a temporary; parse returns its own copy, so no view outlives it.
    return parse(platform::repairUTF8(captured->output));
}

std::optional<std::string> ShellPath::parse(std::string_view output) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t at = 0; at < output.size();) {
        if (const std::size_t length = lineEndLength(output, at); length > 0) {
            if (at > start) lines.push_back(output.substr(start, at - start));
            at += length;
            start = at;
        } else {
            ++at;
        }
    }
    if (start < output.size()) lines.push_back(output.substr(start));

    // Start-up files may print anything before the command runs: the last marked line is the answer.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const std::string_view trimmed = platform::trimSpacesAndTabs(*line);
        // The marker may follow other text on its line: "hi", marker, "/bin" yields "/bin".
        const std::size_t marked = trimmed.find(sentinel);
        if (marked == std::string_view::npos) continue;
        const std::string_view answer = trimmed.substr(marked + sentinel.size());
        // An empty PATH counts as no answer, which sends resolve to the base environment's PATH
        // after a login query.
        if (answer.empty()) return std::nullopt;
        return std::string(answer);
    }
    return std::nullopt;
}

std::vector<std::string> ShellPath::split(std::string_view pathText) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= pathText.size()) {
        std::size_t colon = pathText.find(':', start);
        if (colon == std::string_view::npos) colon = pathText.size();
        // Empty entries are dropped: "/a::/b:" gives /a and /b.
        if (colon > start) parts.emplace_back(pathText.substr(start, colon - start));
        start = colon + 1;
    }
    return merge(parts, {});
}

std::vector<std::string> ShellPath::merge(const std::vector<std::string>& first, const std::vector<std::string>& second) {
    std::vector<std::string> merged;
    // The views point into the two input lists, which outlive the set. Comparison is by exact
    // text, so "/bin" and "/bin/" both stay.
    std::set<std::string_view> seen;
    merged.reserve(first.size() + second.size());
    for (const auto* list : {&first, &second}) {
        for (const std::string& folder : *list) {
            if (seen.insert(folder).second) merged.push_back(folder);
        }
    }
    return merged;
}

}  // namespace orvek::project
