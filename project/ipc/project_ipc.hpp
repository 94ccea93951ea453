#pragma once
// The helper socket protocol shared by the helpers (clients) and the host app (server): constants, methods,
// error codes, the line encoding, the socket path and folder rules, the token, and the protocol's errors.

#include <cstddef>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace orvek::project {

using Json = platform::Json;

namespace ProjectIPC {

inline constexpr int version = 1;                            // member "v" of every message
inline constexpr std::string_view helperVersion = "0.1.0";   // sent in the helper's hello
inline constexpr std::size_t maxRequestBytes = 16384;        // longest request line, without the newline
inline constexpr std::size_t maxResponseBytes = 1048576;     // longest reply line, with the newline
inline constexpr double helloTimeout = 5.0;                  // seconds a connection may stay without a hello
inline constexpr std::size_t maxSocketPathBytes = 103;       // longest socket path, in UTF-8 bytes

// The methods a helper may ask for, in their fixed order (the project tools list theirs in this order).
enum class Method {
    projectStatus,
    devserverLogs,
    devserverRestart,
    previewURL,
    lastCheck,
    gateCheck,
    gateDone,
    gateAttach,
};
inline constexpr Method allMethods[] = {
    Method::projectStatus, Method::devserverLogs, Method::devserverRestart, Method::previewURL,
    Method::lastCheck,     Method::gateCheck,     Method::gateDone,         Method::gateAttach,
};

// Why a request failed, as the host app or the server side says it.
enum class ErrorCode {
    unauthorized,
    badRequest,
    unknownMethod,
    noProject,
    notStartedByUser,
    busy,
    internal,
};
inline constexpr ErrorCode allErrorCodes[] = {
    ErrorCode::unauthorized, ErrorCode::badRequest, ErrorCode::unknownMethod, ErrorCode::noProject,
    ErrorCode::notStartedByUser, ErrorCode::busy, ErrorCode::internal,
};

// Wire texts ("project_status", "bad_request", ...).
std::string_view rawValue(Method method);
std::string_view rawValue(ErrorCode code);
// The case whose wire text is exactly `text` (case-sensitive); std::nullopt for any other text.
template <class E>
std::optional<E> fromRaw(std::string_view text);
template <>
std::optional<Method> fromRaw<Method>(std::string_view text);
template <>
std::optional<ErrorCode> fromRaw<ErrorCode>(std::string_view text);

// True for the methods orvek-gate uses (gate_check, gate_done, gate_attach).
bool isGateMethod(Method method);

// Where the socket file lives: <appSupport>/run/<name> when that path has at most maxSocketPathBytes bytes,
// else <temporary>/orvek-<first 12 hex digits of sha256(appSupport)>/<name>.
std::filesystem::path socketURL(const std::filesystem::path& appSupportDirectory,
                                const std::filesystem::path& temporaryDirectory, std::string_view name);

// A fresh token: 32 random bytes as 64 lower-case hexadecimal digits.
std::string makeToken();

// SHA-256 of the text's bytes, as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);

// Creates the socket folder (and its parents) if needed and checks that it is a private folder of the
// current user: a real folder, not a link, owned by us, nothing granted to group or others. A folder that
// exists with wider permissions is refused, not repaired. Throws ProjectIPCSetupError, or the
// std::filesystem::filesystem_error of creating the parents.
void prepareSocketDirectory(const std::filesystem::path& directory);

// The message as one line: compact JSON with sorted keys and escaped slashes, then "\n". std::nullopt when
// the value cannot be written as JSON (a non-finite number, a text that is not UTF-8).
std::optional<std::string> encodeLine(const Json& object);

// {"code": <wire text of code>, "message": <message>}
Json errorObject(ErrorCode code, std::string_view message);

}  // namespace ProjectIPC

// The host app's answer to a failed request: a code and a message for the helper.
class ProjectIPCError : public std::exception {
   public:
    ProjectIPCError(ProjectIPC::ErrorCode code, std::string message) : code(code), message(std::move(message)) {}

    const char* what() const noexcept override { return message.c_str(); }
    friend bool operator==(const ProjectIPCError& a, const ProjectIPCError& b) {
        return a.code == b.code && a.message == b.message;
    }

    ProjectIPC::ErrorCode code;
    std::string message;
};

// Why the host-side server could not start.
class ProjectIPCSetupError : public std::exception {
   public:
    enum class Kind {
        unsafeDirectory,   // payload: the folder's path; not a private folder of the current user
        unsafeSocketPath,  // payload: the socket's path; something other than our own socket sits there
        socket,            // payload: what failed ("socket path too long", "bind: ...", ...)
    };

    ProjectIPCSetupError(Kind kind, std::string payload);
    static ProjectIPCSetupError unsafeDirectory(std::string path) { return {Kind::unsafeDirectory, std::move(path)}; }
    static ProjectIPCSetupError unsafeSocketPath(std::string path) { return {Kind::unsafeSocketPath, std::move(path)}; }
    static ProjectIPCSetupError socket(std::string message) { return {Kind::socket, std::move(message)}; }

    Kind kind() const { return kind_; }
    // The path of unsafeDirectory and unsafeSocketPath, the message of socket.
    const std::string& payload() const { return payload_; }
    const char* what() const noexcept override { return description_.c_str(); }
    friend bool operator==(const ProjectIPCSetupError& a, const ProjectIPCSetupError& b) {
        return a.kind_ == b.kind_ && a.payload_ == b.payload_;
    }

   private:
    Kind kind_;
    std::string payload_;
    std::string description_;
};

// Why a helper's call over the socket failed.
class ProjectIPCClientError : public std::exception {
   public:
    enum class Kind {
        server,        // the host app answered with an error (serverError() holds it)
        unreachable,   // no usable connection: socket, connect or write failed, path too long, peer closed
        unauthorized,  // the host app refused the hello
        timeout,       // no reply before the call's deadline
        badResponse,   // a line was not a JSON object, a reply had no result or error object, a line grew
                       // too long, or the request could not be encoded
    };

    static ProjectIPCClientError server(ProjectIPCError error);
    static ProjectIPCClientError unreachable() { return ProjectIPCClientError(Kind::unreachable); }
    static ProjectIPCClientError unauthorized() { return ProjectIPCClientError(Kind::unauthorized); }
    static ProjectIPCClientError timeout() { return ProjectIPCClientError(Kind::timeout); }
    static ProjectIPCClientError badResponse() { return ProjectIPCClientError(Kind::badResponse); }

    Kind kind() const { return kind_; }
    // The host app's error, for Kind::server only.
    const std::optional<ProjectIPCError>& serverError() const { return serverError_; }
    const char* what() const noexcept override { return description_.c_str(); }
    friend bool operator==(const ProjectIPCClientError& a, const ProjectIPCClientError& b) {
        return a.kind_ == b.kind_ && a.serverError_ == b.serverError_;
    }

   private:
    explicit ProjectIPCClientError(Kind kind, std::optional<ProjectIPCError> serverError = std::nullopt);
    Kind kind_;
    std::optional<ProjectIPCError> serverError_;
    std::string description_;
};

// What the host app hands a helper so that it can reach the socket.
struct ProjectHelperEndpoint {
    std::string socketPath;
    std::string token;
    std::string spaceID;

    // ORVEK_PROJECT_SOCKET, ORVEK_PROJECT_TOKEN and ORVEK_SPACE_ID, for starting orvek-project.
    std::map<std::string, std::string> environment() const;

    friend bool operator==(const ProjectHelperEndpoint&, const ProjectHelperEndpoint&) = default;
};

}  // namespace orvek::project
