/*
 * Builds a child process's environment from an allow list instead of trimming the host's. make
 * copies a base variable only when it passes both the exact-name or LC_ test and isForbidden, then
 * writes PATH and the fixed values over the result. isForbidden works on an upper-cased copy, so
 * the tables it scans must stay in upper case to match.
 */
#include "project/devserver/dev_server_environment.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace orvek::project {

namespace {

constexpr std::string_view forbiddenNames[] = {"GOOGLE_API_KEY", "MALLOCNANOZONE"};
constexpr std::string_view forbiddenPrefixes[] = {"ANTHROPIC_", "OPENAI_", "GEMINI_", "GOOGLE_GENERATIVE_AI_",
                                                  "CLAUDE_",    "CODEX_",  "ORVEK_"};
constexpr std::string_view forbiddenSuffixes[] = {"_TOKEN", "_API_KEY"};

bool isAscii(std::string_view text) {
    // Without the cast, bytes from 0x80 up are negative where char is signed and would count as
    // ASCII.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string asciiUppercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

const std::set<std::string>& DevServerEnvironment::passthrough() {
    static const std::set<std::string> names = {"HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "LANG"};
    return names;
}

const std::map<std::string, std::string>& DevServerEnvironment::fixed() {
    static const std::map<std::string, std::string> values = {
        {"TERM", "dumb"}, {"NO_COLOR", "1"}, {"FORCE_COLOR", "0"}, {"BROWSER", "none"}};
    return values;
}

bool DevServerEnvironment::isForbidden(std::string_view name) {
    // Letters outside ASCII can upper-case onto ASCII ones (dotless i becomes I), so only an ASCII name
    // takes the short way.
    const std::string upper = isAscii(name) ? asciiUppercased(name) : platform::uppercased(name);
    const std::string_view view = upper;
    for (std::string_view forbidden : forbiddenNames) {
        if (view == forbidden) return true;
    }
    // The underscore is part of the match: openai_base is caught as OPENAI_BASE, while a bare
    // OPENAI is not.
    for (std::string_view prefix : forbiddenPrefixes) {
        if (view.starts_with(prefix)) return true;
    }
    for (std::string_view suffix : forbiddenSuffixes) {
        if (view.ends_with(suffix)) return true;
    }
    return false;
}

std::map<std::string, std::string> DevServerEnvironment::make(const std::map<std::string, std::string>& base,
                                                              const std::vector<std::string>& path) {
    std::map<std::string, std::string> environment;
    for (const auto& [name, value] : base) {
        // The LC_ rule admits names nobody listed, so the second test still matters: LC_API_KEY
        // passes the first and is dropped for its suffix.
        if ((passthrough().contains(name) || name.starts_with("LC_")) && !isForbidden(name)) {
            environment.emplace(name, value);
        }
    }
    std::string joined;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0) joined += ':';
        joined += path[i];
    }
    // An empty list still sets PATH, to an empty string; {"/usr/bin", "/bin"} gives /usr/bin:/bin.
    environment["PATH"] = std::move(joined);
    for (const auto& [name, value] : fixed()) environment[name] = value;
    return environment;
}

}  // namespace orvek::project
