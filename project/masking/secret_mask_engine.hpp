#pragma once
// The compiled pattern tables behind SecretMask. One shared engine serves the process; tests build their
// own with tight engine limits to see that an engine failure hides the text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/regex.hpp"

namespace orvek::project {

class SecretMaskEngine {
   public:
    // `limits` supplies the stack and time limits of every pattern; the case and line flags are inline.
    explicit SecretMaskEngine(platform::RegexOptions limits);
    ~SecretMaskEngine();
    SecretMaskEngine(const SecretMaskEngine&) = delete;
    SecretMaskEngine& operator=(const SecretMaskEngine&) = delete;

    // Compiled on first use, then shared read-only by every thread.
    static const SecretMaskEngine& shared();

    // The masked text, or std::nullopt when any pattern failed in the engine.
    std::optional<std::string> mask(std::string_view text) const;

    // Whether a line ends with the begin boundary of a private key (followed only by spaces, tabs or
    // carriage returns); std::nullopt on an engine failure.
    std::optional<bool> endsWithPrivateKeyBegin(std::string_view line) const;

   private:
    struct Tables;
    std::optional<std::string> maskSecretNamedAssignments(std::string_view text) const;
    std::optional<std::string> maskURLCredentials(std::string_view text) const;
    const Tables& tables() const { return *tables_; }
    std::unique_ptr<Tables> tables_;
};

}  // namespace orvek::project
