#pragma once
// Tells whether a text holds a credential, and which kind, so that the memory tools can refuse it. Every
// pattern runs in time linear in its input; an engine failure (ICU's time or stack limit) counts as a
// detected secret, so that nothing slips through because a check could not finish.

#include <optional>
#include <string_view>

namespace orvek::memory {

enum class SecretPattern {
    openAIStyleKey,
    stripeKey,
    gitHubToken,
    slackToken,
    awsAccessKey,
    jwt,
    hexRun,
    pemBlock,
    credentialAssignment,
    urlUserInfo,
    bearerToken,
    googleAPIKey,
    gitLabToken,
    npmToken,
    sendGridKey,
    googleOAuthToken,
    basicAuth,
    paymentCard,
    envFile,
};

inline constexpr SecretPattern allSecretPatterns[] = {
    SecretPattern::openAIStyleKey,   SecretPattern::stripeKey,    SecretPattern::gitHubToken,
    SecretPattern::slackToken,       SecretPattern::awsAccessKey, SecretPattern::jwt,
    SecretPattern::hexRun,           SecretPattern::pemBlock,     SecretPattern::credentialAssignment,
    SecretPattern::urlUserInfo,      SecretPattern::bearerToken,  SecretPattern::googleAPIKey,
    SecretPattern::gitLabToken,      SecretPattern::npmToken,     SecretPattern::sendGridKey,
    SecretPattern::googleOAuthToken, SecretPattern::basicAuth,    SecretPattern::paymentCard,
    SecretPattern::envFile,
};

// The label a refusal names ("sk-", "hex32", "card-number", ...).
std::string_view rawValue(SecretPattern pattern);
std::optional<SecretPattern> secretPatternFromRaw(std::string_view raw);

namespace SecretDetector {

// The first kind of credential found, in table order.
std::optional<SecretPattern> detect(std::string_view text);
bool looksLikeSecret(std::string_view text);

// One rule on its own: true when it finds its kind of secret, std::nullopt when the engine failed.
std::optional<bool> matches(SecretPattern pattern, std::string_view text);

// The Luhn check over digits of any script; a character that is not a decimal digit fails it.
bool passesLuhn(std::u32string_view digits);

}  // namespace SecretDetector
}  // namespace orvek::memory
