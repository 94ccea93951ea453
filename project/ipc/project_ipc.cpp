/*
 * Supplies the shared pieces of the project socket protocol: names on the wire, the socket's path
 * and its private folder, message framing and error texts. Enum values and wire names are
 * converted through two tables, read by index in one direction and searched in the other. Errors
 * compose their description once, in the constructor, from their kind and what came with it.
 */
#include "project/ipc/project_ipc.hpp"

#include <cerrno>
#include <cstring>

#include "platform/crypto.hpp"
#include "platform/owned_paths.hpp"

namespace orvek::project {
namespace ProjectIPC {

namespace {

// Indexed by the enum's numeric value, so the order here must follow the declaration of Method.
// The same holds for the error codes below.
constexpr std::string_view methodTexts[] = {
    "project_status", "devserver_logs", "devserver_restart", "preview_url",
    "last_check",     "gate_check",     "gate_done",         "gate_attach",
};
constexpr std::string_view errorCodeTexts[] = {
    "unauthorized", "bad_request", "unknown_method", "no_project", "not_started_by_user", "busy", "internal",
};
// These catch an entry missing from one side, but not two entries in swapped order, which would
// send the wrong name.
static_assert(std::size(methodTexts) == std::size(allMethods));
static_assert(std::size(errorCodeTexts) == std::size(allErrorCodes));

}  // namespace

std::string_view rawValue(Method method) { return methodTexts[static_cast<std::size_t>(method)]; }
std::string_view rawValue(ErrorCode code) { return errorCodeTexts[static_cast<std::size_t>(code)]; }

// Matches the whole text, case included; an unknown name gives std::nullopt, not an exception.
template <>
std::optional<Method> fromRaw<Method>(std::string_view text) {
    for (Method method : allMethods) {
        if (rawValue(method) == text) return method;
    }
    return std::nullopt;
}

template <>
std::optional<ErrorCode> fromRaw<ErrorCode>(std::string_view text) {
    for (ErrorCode code : allErrorCodes) {
        if (rawValue(code) == text) return code;
    }
    return std::nullopt;
}

bool isGateMethod(Method method) {
    return method == Method::gateCheck || method == Method::gateDone || method == Method::gateAttach;
}

std::filesystem::path socketURL(const std::filesystem::path& appSupportDirectory,
                                const std::filesystem::path& temporaryDirectory, std::string_view name) {
    std::filesystem::path preferred = appSupportDirectory / "run" / std::string(name);
    // The limit counts the bytes of the whole path, because a Unix socket address has a small
    // fixed space for it.
    if (preferred.native().size() <= maxSocketPathBytes) return preferred;

    // The standardised form of the folder: no "." or ".." parts, no trailing slash.
    std::string standard = appSupportDirectory.lexically_normal().native();
    while (standard.size() > 1 && standard.back() == '/') standard.pop_back();
    // The name depends only on the folder, so processes given the same directories arrive at the
    // same socket. "/a/b/" and "/a/./b" both become "/a/b" and share one hash, of which 12 digits
    // keep the name at 18 characters.
    std::string folder = "orvek-" + sha256Hex(standard).substr(0, 12);
    return temporaryDirectory / folder / std::string(name);
}

std::string makeToken() { return platform::randomHex(32); }

std::string sha256Hex(std::string_view text) { return platform::sha256Hex(text); }

void prepareSocketDirectory(const std::filesystem::path& directory) {
    // Parents are created with default permissions; only the last folder is held to the private
    // mode. A failure here throws std::filesystem::filesystem_error, not ProjectIPCSetupError.
    if (directory.has_parent_path()) std::filesystem::create_directories(directory.parent_path());

    // An existing entry is no error yet: the check below decides whether it is acceptable.
    if (int error = platform::makeFolder(directory, 0700); error != 0 && error != EEXIST) {
        throw ProjectIPCSetupError::socket("mkdir: " + std::string(std::strerror(error)));
    }

    // Checked on the folder itself, never through a link: a link could point anywhere another user chose.
    std::optional<platform::LinkStatus> status = platform::linkStatus(directory);
    // Any permission for group or others is refused, not corrected: 0755 & 0077 leaves 0055 and
    // throws, while 0700 leaves 0.
    if (!status || status->kind != platform::LinkKind::directory || status->owner != platform::currentUserID() ||
        (status->permissions & 0077) != 0) {
        throw ProjectIPCSetupError::unsafeDirectory(directory.native());
    }
}

// The newline marks the end of a message for the receiver. An object that cannot be written gives
// std::nullopt, so no partial line comes out.
std::optional<std::string> encodeLine(const Json& object) {
    std::optional<std::string> text = platform::writeJSON(object, platform::Unencodable::fail);
    if (!text) return std::nullopt;
    text->push_back('\n');
    return text;
}

Json errorObject(ErrorCode code, std::string_view message) {
    return Json{{"code", std::string(rawValue(code))}, {"message", std::string(message)}};
}

}  // namespace ProjectIPC

// The payload is a path for the two unsafe kinds and a reason for the socket kind. The switch must
// read the member, as the parameter has already been moved from.
ProjectIPCSetupError::ProjectIPCSetupError(Kind kind, std::string payload)
    : kind_(kind), payload_(std::move(payload)) {
    switch (kind_) {
        case Kind::unsafeDirectory:
            description_ = "The socket folder " + payload_ + " is not a private folder of the current user.";
            break;
        case Kind::unsafeSocketPath:
            description_ = "Something other than a socket of the current user is at " + payload_ + ".";
            break;
        case Kind::socket:
            description_ = "The helper socket could not be set up: " + payload_;
            break;
    }
}

ProjectIPCClientError ProjectIPCClientError::server(ProjectIPCError error) {
    return ProjectIPCClientError(Kind::server, std::move(error));
}

ProjectIPCClientError::ProjectIPCClientError(Kind kind, std::optional<ProjectIPCError> serverError)
    : kind_(kind), serverError_(std::move(serverError)) {
    switch (kind_) {
        case Kind::server:
            // Kind::server must come with an error, since it is dereferenced unchecked; server()
            // ensures that by taking one by value. The other kinds never touch it.
            description_ = "orvek answered with an error (" + std::string(ProjectIPC::rawValue(serverError_->code)) +
                           "): " + serverError_->message;
            break;
        case Kind::unreachable:
            description_ = "orvek is not reachable.";
            break;
        case Kind::unauthorized:
            description_ = "orvek refused this helper's token.";
            break;
        case Kind::timeout:
            description_ = "orvek did not answer in time.";
            break;
        case Kind::badResponse:
            description_ = "orvek's answer could not be read.";
            break;
    }
}

// Builds a new map with just these variables and leaves the current process's environment
// untouched.
std::map<std::string, std::string> ProjectHelperEndpoint::environment() const {
    return {
        {"ORVEK_PROJECT_SOCKET", socketPath},
        {"ORVEK_PROJECT_TOKEN", token},
        {"ORVEK_SPACE_ID", spaceID},
    };
}

}  // namespace orvek::project
