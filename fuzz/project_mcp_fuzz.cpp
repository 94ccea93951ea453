// orvek-project's line handling: the agent's lines go one at a time to a project tool server whose host
// app answers every request with what the input's first line says. Each agent line gets at most one
// reply, which parses as a JSON-RPC reply; nothing throws out of it.
//
// The input's first line is the host app's answer: a JSON object is the result of every call; "!server",
// "!unreachable", "!timeout" or "!bad" make every call fail that way. The other lines are the agent's.

#include <string>

#include "fuzz/mcp_reply_check.hpp"
#include "project/ipc/project_ipc.hpp"
#include "project/mcp/project_mcp_server.hpp"
#include "tests/project/mcp/fake_backend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvek::project;
    std::string_view rest = orvek::fuzz::textOf(data, size);
    const std::size_t first = rest.find('\n');
    const std::string_view answer = rest.substr(0, first);
    rest = first == std::string_view::npos ? std::string_view() : rest.substr(first + 1);

    auto backend = std::make_shared<testing::FakeBackend>();
    const auto result = orvek::platform::parseJSON(answer);
    const std::string script(answer);
    backend->answer = [result, script](const testing::FakeBackend::Call&) -> orvek::platform::Json {
        if (script == "!server") {
            throw ProjectIPCClientError::server(ProjectIPCError(ProjectIPC::ErrorCode::noProject, "No project"));
        }
        if (script == "!unreachable") throw ProjectIPCClientError::unreachable();
        if (script == "!timeout") throw ProjectIPCClientError::timeout();
        if (script == "!bad") throw ProjectIPCClientError::badResponse();
        return result && result->is_object() ? *result : orvek::platform::Json::object();
    };

    ProjectMCPServer server(backend);
    while (true) {
        const std::size_t newline = rest.find('\n');
        orvek::fuzz::checkReply(server.handleLine(rest.substr(0, newline)));
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    return 0;
}
