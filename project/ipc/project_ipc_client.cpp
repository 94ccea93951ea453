#include "project/ipc/project_ipc_client.hpp"

#include <cerrno>

#include "platform/child_exit.hpp"
#include "platform/text.hpp"
#include "platform/unix_socket.hpp"

namespace orvek::project {

namespace {

constexpr std::size_t readChunkBytes = 65536;

}  // namespace

ProjectIPCClient::ProjectIPCClient(std::string socketPath, std::string token)
    : socketPath_(std::move(socketPath)), token_(std::move(token)) {}

ProjectIPCClient::~ProjectIPCClient() = default;

void ProjectIPCClient::disconnect() {
    fd_.reset();
    buffer_.clear();
    scanned_ = 0;
}

Json ProjectIPCClient::call(std::string_view method, const Json& params, double timeout) {
    const bool wasConnected = fd_.valid();
    try {
        return attempt(method, params, platform::Deadline::after(timeout));
    } catch (const ProjectIPCClientError& error) {
        // A connection kept from an earlier call may have died since (the host app restarted): replace it
        // once. A first connection that fails is reported as it is.
        if (error.kind() != ProjectIPCClientError::Kind::unreachable || !wasConnected) throw;
    }
    return attempt(method, params, platform::Deadline::after(timeout));
}

Json ProjectIPCClient::attempt(std::string_view method, const Json& params, const platform::Deadline& deadline) {
    try {
        connectIfNeeded(deadline);

        ++nextID_;
        Json request = {
            {"v", ProjectIPC::version},
            {"id", nextID_},
            {"method", std::string(method)},
            {"params", params.is_object() ? params : Json::object()},
        };
        std::optional<std::string> line = ProjectIPC::encodeLine(request);
        if (!line) throw ProjectIPCClientError::badResponse();
        if (!writeAll(*line, deadline)) throw ProjectIPCClientError::unreachable();

        // Replies come in request order; a stray line for an earlier request is skipped. A null id answers
        // whatever is waiting (the host app could not read the request's id).
        Json reply;
        for (;;) {
            reply = readMessage(deadline);
            const Json* id = platform::jsonMember(reply, "id");
            if (id == nullptr) continue;
            if (id->is_null() || platform::jsonWholeNumber(*id) == nextID_) break;
        }

        if (const Json* error = platform::jsonMember(reply, "error"); error != nullptr && error->is_object()) {
            ProjectIPC::ErrorCode code = ProjectIPC::ErrorCode::internal;
            if (const Json* codeText = platform::jsonMember(*error, "code"); codeText != nullptr) {
                if (const std::string* text = platform::jsonString(*codeText)) {
                    code = ProjectIPC::fromRaw<ProjectIPC::ErrorCode>(*text).value_or(ProjectIPC::ErrorCode::internal);
                }
            }
            std::string message;
            if (const Json* messageText = platform::jsonMember(*error, "message"); messageText != nullptr) {
                if (const std::string* text = platform::jsonString(*messageText)) message = *text;
            }
            throw ProjectIPCClientError::server(ProjectIPCError(code, std::move(message)));
        }
        if (Json* result = reply.contains("result") ? &reply["result"] : nullptr; result != nullptr && result->is_object()) {
            return std::move(*result);
        }
        throw ProjectIPCClientError::badResponse();
    } catch (const ProjectIPCClientError& error) {
        // The host app's own error leaves the connection in step; anything else may have left it mid-line.
        if (error.kind() != ProjectIPCClientError::Kind::server) disconnect();
        throw;
    }
}

void ProjectIPCClient::connectIfNeeded(const platform::Deadline& deadline) {
    if (fd_.valid()) return;
    if (socketPath_.size() > ProjectIPC::maxSocketPathBytes) throw ProjectIPCClientError::unreachable();

    // Bounded by the deadline: on Linux a blocking connect waits while the listener's backlog is full.
    platform::UniqueFd socket;
    switch (platform::connectUnix(socketPath_, deadline, socket)) {
        case platform::ConnectResult::connected:
            break;
        case platform::ConnectResult::timeout:
            throw ProjectIPCClientError::timeout();
        case platform::ConnectResult::refused:
        case platform::ConnectResult::failed:
            throw ProjectIPCClientError::unreachable();
    }
    if (!platform::setNonBlocking(socket.get(), true)) throw ProjectIPCClientError::unreachable();
    fd_ = std::move(socket);
    buffer_.clear();
    scanned_ = 0;

    Json hello = {
        {"v", ProjectIPC::version},
        {"type", "hello"},
        {"token", token_},
        {"helper", std::string(ProjectIPC::helperVersion)},
    };
    std::optional<std::string> line = ProjectIPC::encodeLine(hello);
    if (!line || !writeAll(*line, deadline)) {
        disconnect();
        throw ProjectIPCClientError::unreachable();
    }

    Json answer = readMessage(deadline);
    const Json* type = platform::jsonMember(answer, "type");
    const Json* ok = platform::jsonMember(answer, "ok");
    const std::string* typeText = type != nullptr ? platform::jsonString(*type) : nullptr;
    if (typeText == nullptr || *typeText != "hello" || ok == nullptr || platform::jsonBool(*ok) != true) {
        disconnect();
        throw ProjectIPCClientError::unauthorized();
    }
}

bool ProjectIPCClient::writeAll(std::string_view bytes, const platform::Deadline& deadline) {
    return platform::sendAll(fd_.get(), bytes, deadline);
}

Json ProjectIPCClient::readMessage(const platform::Deadline& deadline) {
    for (;;) {
        std::size_t newline = buffer_.find('\n', scanned_);
        if (newline != std::string::npos) {
            std::string line = platform::repairUTF8(std::string_view(buffer_).substr(0, newline));
            buffer_.erase(0, newline + 1);
            scanned_ = 0;
            std::optional<Json> message = platform::parseJSON(line);
            if (!message || !message->is_object()) throw ProjectIPCClientError::badResponse();
            return std::move(*message);
        }
        scanned_ = buffer_.size();
        if (buffer_.size() > ProjectIPC::maxResponseBytes + 1) throw ProjectIPCClientError::badResponse();
        if (deadline.expired()) throw ProjectIPCClientError::timeout();

        // An error or hang-up counts as ready too: the read below tells end of input from an error, so a
        // peer that went away is reported at once rather than when the deadline passes.
        if (platform::waitReadable(fd_.get(), deadline) == platform::WaitResult::timeout) continue;

        std::size_t held = buffer_.size();
        buffer_.resize(held + readChunkBytes);
        platform::PipeRead read = platform::readAvailable(fd_.get(), buffer_.data() + held, readChunkBytes);
        buffer_.resize(held + read.count);
        if (read.kind == platform::PipeRead::Kind::data || read.kind == platform::PipeRead::Kind::wouldBlock) continue;
        throw ProjectIPCClientError::unreachable();
    }
}

}  // namespace orvek::project
