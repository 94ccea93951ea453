#pragma once
// The environment a dev server or install step runs with: a small fixed set of the host app's variables,
// the PATH from the user's login shell and a few fixed values. Never a variable that could carry an AI
// provider's key, a token or the host app's own settings, whatever its case.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::project {

class DevServerEnvironment {
   public:
    DevServerEnvironment() = delete;

    // Taken from the base environment by exact name (and every name that begins with "LC_").
    static const std::set<std::string>& passthrough();  // HOME, USER, LOGNAME, SHELL, TMPDIR, LANG
    // Set for every child: TERM=dumb, NO_COLOR=1, FORCE_COLOR=0, BROWSER=none.
    static const std::map<std::string, std::string>& fixed();

    // Upper-cased in the root locale, the name is one of the forbidden names, starts with a forbidden
    // prefix (ANTHROPIC_, OPENAI_, GEMINI_, GOOGLE_GENERATIVE_AI_, CLAUDE_, CODEX_, ORVEK_) or ends with
    // _TOKEN or _API_KEY.
    static bool isForbidden(std::string_view name);

    // The pass-through entries of `base` that are not forbidden, PATH set to `path` joined with ":" (the
    // base's own PATH never passes), then the fixed values. Nothing else: no PORT, no invented HOME.
    static std::map<std::string, std::string> make(const std::map<std::string, std::string>& base,
                                                   const std::vector<std::string>& path);
};

}  // namespace orvek::project
