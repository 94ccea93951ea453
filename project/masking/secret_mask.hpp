#pragma once
// Masking of credentials in text before it is stored or shown to an agent: API keys, tokens in URLs,
// passwords in configuration dumps, whole private keys. Every pattern runs in time linear in the text, and
// a failure of the regular-expression engine hides the whole text rather than revealing it.

#include <optional>
#include <string>
#include <string_view>

namespace orvek::project {

class SecretMask {
   public:
    SecretMask() = delete;

    // Stands in place of every masked value.
    static constexpr std::string_view placeholder = "<redacted>";

    // Masks one text by itself. Never fails: when the engine cannot finish, the whole text becomes the
    // placeholder.
    static std::string mask(std::string_view text);

    // Masks a stream of lines one at a time, and also hides the body of a private key that is printed over
    // several lines. A plain value; whoever keeps one serialises its use.
    class LineMasker {
       public:
        LineMasker() = default;

        // One line without its line break in, the masked line out.
        std::string mask(std::string_view line);

        // Absent outside a private-key block; inside one, how many body lines were seen.
        std::optional<int> keyLines() const { return keyLines_; }

        bool operator==(const LineMasker&) const = default;

       private:
        std::optional<int> keyLines_;
    };
};

}  // namespace orvek::project
