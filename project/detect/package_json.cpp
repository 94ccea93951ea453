#include "project/detect/package_json.hpp"

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace orvek::project {

namespace {

// The tool named by a "packageManager" text such as "pnpm@9.1.0". Only the first "@" splits and empty
// pieces are dropped, so "@pnpm" names pnpm while "@pnpm@9" leaves "pnpm@9", which names nothing known. The
// name is trimmed of white space but line breaks ("\u00a0pnpm" names pnpm, "\npnpm" nothing).
std::optional<ProjectProfile::PackageManager> packageManagerNamed(std::string_view field) {
    std::string_view name = field;
    if (std::size_t at = field.find('@'); at != std::string_view::npos) {
        std::string_view before = field.substr(0, at);
        std::string_view after = field.substr(at + 1);
        name = !before.empty() ? before : !after.empty() ? after : field;
    }
    return ProjectProfile::packageManagerFromRaw(platform::lowercased(platform::trimWhitespaceExceptLineBreaks(name)));
}

}  // namespace

PackageJSON::PackageJSON(std::string_view data) {
    std::optional<platform::Json> json = platform::parseJSONTolerant(data);
    if (!json || !(json->is_object() || json->is_array())) throw Malformed("package.json is not valid JSON");
    if (!json->is_object()) throw Malformed("package.json is not a JSON object");

    if (const platform::Json* member = platform::jsonMember(*json, "scripts"); member && member->is_object()) {
        for (auto it = member->begin(); it != member->end(); ++it)
            if (const std::string* text = platform::jsonString(it.value())) scripts.emplace(it.key(), *text);
    }
    for (std::string_view key : {"dependencies", "devDependencies"}) {
        if (const platform::Json* member = platform::jsonMember(*json, key); member && member->is_object()) {
            for (auto it = member->begin(); it != member->end(); ++it) dependencies.insert(it.key());
        }
    }
    if (const platform::Json* member = platform::jsonMember(*json, "packageManager")) {
        if (const std::string* text = platform::jsonString(*member)) {
            packageManagerField = *text;
            packageManager = packageManagerNamed(*text);
        }
    }
}

}  // namespace orvek::project
