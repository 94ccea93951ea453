// The host side of the helper socket reading what a helper sends: any bytes, with or without a good hello
// in front, and lines past the request limit. A real server on a real socket answers each line with at
// most one reply line, every reply a version-1 JSON object within the reply limit, and nothing crashes.
//
// The first input byte shapes the session: bit 0 puts a good hello in front, bit 1 makes the rest one line
// repeated past the request limit. A last request follows, so that the session ends at its reply (or at the server
// closing the connection) instead of at a time-out.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "project/ipc/project_ipc.hpp"
#include "project/ipc/project_ipc_server.hpp"
#include "tests/project/ipc/line_peer.hpp"

namespace {

using namespace orvek::project;
using orvek::fuzz::require;
using orvek::platform::Json;

const std::string token = "fuzz-token";
const std::string lastRequest = R"({"id":"last","method":"project_status","params":{},"v":1})";

struct Host {
    std::filesystem::path folder;
    std::unique_ptr<ProjectIPCServer> server;

    Host() {
        folder = std::filesystem::temp_directory_path() / ("orvek-ipc-fuzz-" + std::to_string(::getpid()));
        server = std::make_unique<ProjectIPCServer>(
            folder / "s", [](const std::string& t) -> std::optional<std::string> {
                if (t == token) return "space";
                return std::nullopt;
            },
            [](pid_t) { return true; }, [](std::string_view) {},
            [](const std::string&, ProjectIPC::Method method, const Json& params, ProjectIPCServer::ReplyCallback reply) {
                // Answers in turn with a result, an error and a result holding the request's parameters.
                if (method == ProjectIPC::Method::devserverRestart) {
                    reply(ProjectIPCError(ProjectIPC::ErrorCode::busy, "busy"));
                } else {
                    reply(Json{{"method", std::string(ProjectIPC::rawValue(method))}, {"params", params}});
                }
            },
            /*helloTimeout=*/30.0);
        server->start();
    }
    // Takes the socket and its folder away; the server itself lives on until the process ends.
    void removeFolder() {
        server->stop();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

Host* shared = nullptr;

Host& host() {
    if (shared == nullptr) {
        shared = new Host();  // lives for the whole run, like the host app's server
        // libFuzzer ends a run with exit(): nothing is left in the temporary folder.
        std::atexit([] { shared->removeFolder(); });
    }
    return *shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t shape = data[0];
    std::string sent(orvek::fuzz::textOf(data + 1, size - 1));
    if (shape & 2) {
        // One long line: the piece's own line breaks become spaces.
        std::string piece = sent.empty() ? std::string("x") : sent;
        for (char& c : piece) c = c == '\n' ? ' ' : c;
        sent.clear();
        while (sent.size() <= ProjectIPC::maxRequestBytes) sent += piece;
    }
    if (shape & 1) {
        sent = R"({"token":")" + token + R"(","type":"hello","v":1})" "\n" + sent;
    }
    sent += "\n" + lastRequest + "\n";

    std::size_t lines = 0;
    for (char c : sent) lines += c == '\n';

    auto peer = orvek::testing::LinePeer::connect(host().server->socketURL().string());
    (void)peer.send(sent);  // the server may close early; what it wrote before is still read
    std::size_t replies = 0;
    while (auto line = peer.readLine(20)) {
        ++replies;
        require(line->size() + 1 <= ProjectIPC::maxResponseBytes, "a reply line past the reply limit");
        const auto message = orvek::platform::parseJSON(*line);
        require(message && message->is_object(), "a reply that is not a JSON object");
        const Json* v = orvek::platform::jsonMember(*message, "v");
        require(v && orvek::platform::jsonInt64(*v) == ProjectIPC::version, "a reply without \"v\": 1");
        const Json* id = orvek::platform::jsonMember(*message, "id");
        if (id && *id == "last") break;
    }
    require(replies <= lines, "more replies than lines");
    return 0;
}
