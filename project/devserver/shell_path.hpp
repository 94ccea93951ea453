#pragma once
// The PATH that the user's own login shell sets up (where start-up files put package managers and version
// managers), with an interactive shell asked as well when a needed tool is still missing, plus a fixed list
// of common folders; and the lookup of an executable in such a list. Each shell is run at most once per
// instance and its answer kept; `shared()` lives as long as the process, so the host app pays once.
//
// Threads: `resolve` may be called from any thread. One mutex serialises it and is held across the shell
// runs, so a second caller waits for the first one's answer (at most about two time outs) and reuses it.
// The static operations keep no state.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::project {

class ShellPath final {
   public:
    // Printed in front of the PATH, so that the answer can be told from what start-up files print.
    static constexpr std::string_view sentinel = "__ORVEK_PATH__=";

    // "~/.local/bin", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin", with
    // "~" expanded to the user's home folder when the list is first built.
    static const std::vector<std::string>& fallbackDirectories();

    // The process-wide instance, made on first use: the user's shell, a time out of 5 seconds, this
    // process's environment and the fallback folders above.
    static ShellPath& shared();

    // A shell of none means `userShell()`. `timeout` bounds each shell run; `baseEnvironment` is the
    // shell's environment, and its PATH the answer when the login shell gives none.
    ShellPath(std::optional<std::string> shell, double timeout, std::map<std::string, std::string> baseEnvironment,
              std::vector<std::string> fallbackDirectories);
    ShellPath(const ShellPath&) = delete;
    ShellPath& operator=(const ShellPath&) = delete;

    // The folders to search, in order and without repeats, never empty: the login shell's PATH (else the
    // base environment's), with the interactive shell's folders in front when `tool` is a bare name that
    // the login PATH does not hold, then the fallback folders.
    std::vector<std::string> resolve(const std::optional<std::string>& tool);
    // `resolve` on `shared()`.
    static std::vector<std::string> resolveShared(const std::optional<std::string>& tool);

    // The login shell recorded for this user when it is an absolute path to an executable file; otherwise
    // /bin/zsh, or /bin/sh where there is no /bin/zsh.
    static std::string userShell();
    // The same choice for a recorded value (none: no record).
    static std::string userShell(const std::optional<std::string>& recorded);

    // The full path of the first executable file called `name` in the absolute folders of the list
    // (relative entries are skipped); none for an empty name or one that contains "/".
    static std::optional<std::string> which(std::string_view name, const std::vector<std::string>& directories);

    const std::string& shell() const { return shell_; }
    // How many shell runs this instance has started.
    int queries() const;

   private:
    std::optional<std::string> query(std::string_view flags);  // called with lock_ held
    static std::optional<std::string> parse(std::string_view output);
    static std::vector<std::string> split(std::string_view pathText);
    static std::vector<std::string> merge(const std::vector<std::string>& first, const std::vector<std::string>& second);

    const std::string shell_;
    const double timeout_;
    const std::map<std::string, std::string> baseEnvironment_;
    const std::vector<std::string> fallbackDirectories_;
    mutable std::mutex lock_;
    // Outer none: not asked yet; inner none: asked without an answer.
    std::optional<std::optional<std::string>> loginResult_;        // guarded by lock_
    std::optional<std::optional<std::string>> interactiveResult_;  // guarded by lock_
    int queries_ = 0;                                              // guarded by lock_
};

}  // namespace orvek::project
