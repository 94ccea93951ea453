// orvek-project's hot paths: one tools/call round trip through the tool server, the socket client and the
// host-side server over a real Unix socket, beside a raw Unix-socket echo of the same bytes measured in the
// same run; and the tool server's line handling for pings and for a 64 KiB devserver_logs reply.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/support/ratio_reporter.hpp"
#include "bench/support/unix_socket_echo.hpp"
#include "platform/json.hpp"
#include "project/ipc/project_backend.hpp"
#include "project/ipc/project_ipc.hpp"
#include "project/ipc/project_ipc_client.hpp"
#include "project/mcp/project_mcp_server.hpp"
#include "tests/e2e/scripted_project_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using orvek::platform::Json;
using orvek::project::ProjectMCPServer;

const std::string toolCallLine =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"preview_url","arguments":{}}})";

void BM_ToolCallRoundTrip(benchmark::State& state) {
    orvek::testing::TempDir folder("orvek-bench");
    orvek::testing::ScriptedProjectHost host(folder / "run" / "project.sock",
                                             orvek::project::ProjectIPC::makeToken());
    host.setScript([](orvek::project::ProjectIPC::Method, const Json&) -> orvek::project::ProjectIPCServer::Reply {
        return Json{{"url", "http://localhost:5173/"}};
    });
    try {
        host.start();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    ProjectMCPServer server(std::make_shared<orvek::project::ProjectIPCClient>(host.socketPath(), host.token()));
    if (server.handleLine(toolCallLine)->find("\"isError\":false") == std::string::npos) {
        state.SkipWithError("the host did not answer");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(server.handleLine(toolCallLine));
    host.stop();
}
BENCHMARK(BM_ToolCallRoundTrip)->UseRealTime();

// The baseline: the agent's line written to a Unix socket, echoed by a thread, and read back whole.
void BM_RawUnixSocketEcho(benchmark::State& state) {
    orvek::testing::TempDir folder("orvek-bench");
    orvek::bench::measureUnixSocketEcho(state, folder / "echo.sock", toolCallLine + "\n");
}
BENCHMARK(BM_RawUnixSocketEcho)->UseRealTime();

void BM_HandlePing(benchmark::State& state) {
    ProjectMCPServer server(nullptr);
    const std::string line = R"({"jsonrpc":"2.0","id":42,"method":"ping"})";
    for (auto _ : state) benchmark::DoNotOptimize(server.handleLine(line));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandlePing);

// The baseline for a ping: the same line parsed and a reply of the same size written, with no handling.
void BM_ParseAndWritePing(benchmark::State& state) {
    const std::string line = R"({"jsonrpc":"2.0","id":42,"method":"ping"})";
    for (auto _ : state) {
        std::optional<Json> parsed = orvek::platform::parseJSON(line);
        Json reply{{"jsonrpc", "2.0"}, {"id", (*parsed)["id"]}, {"result", Json::object()}};
        benchmark::DoNotOptimize(orvek::platform::writeJSON(reply));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndWritePing);

// A backend that answers at once with a prepared reply.
class PreparedBackend : public orvek::project::ProjectBackend {
   public:
    explicit PreparedBackend(Json reply) : reply_(std::move(reply)) {}
    Json call(std::string_view, const Json&, double) override { return reply_; }

   private:
    Json reply_;
};

// A devserver_logs reply of 64 KiB of line text.
Json logsReply64KiB() {
    Json lines = Json::array();
    std::size_t bytes = 0;
    for (int seq = 1; bytes < 64 * 1024; ++seq) {
        std::string text = "[vite] hmr update /src/components/Widget" + std::to_string(seq) +
                           ".tsx, page reload after dependency optimisation " + std::string(60, '.');
        bytes += text.size();
        lines.push_back(Json{{"seq", seq}, {"stream", seq % 7 ? "out" : "err"}, {"text", std::move(text)}});
    }
    return Json{{"lines", lines}, {"nextSince", 1}, {"missed", 0}};
}

void BM_HandleLogsReply64KiB(benchmark::State& state) {
    ProjectMCPServer server(std::make_shared<PreparedBackend>(logsReply64KiB()));
    const std::string line =
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"devserver_logs","arguments":{"limit":500}}})";
    std::size_t replyBytes = server.handleLine(line)->size();
    for (auto _ : state) benchmark::DoNotOptimize(server.handleLine(line));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * replyBytes));
    state.counters["reply_bytes"] = static_cast<double>(replyBytes);
}
BENCHMARK(BM_HandleLogsReply64KiB);

// The baseline for the logs reply: the host's reply copied and written once as JSON, which any answer must do.
void BM_WriteLogsReply64KiB(benchmark::State& state) {
    const Json reply = logsReply64KiB();
    for (auto _ : state) {
        Json copy = reply;
        benchmark::DoNotOptimize(orvek::platform::writeJSON(copy));
    }
}
BENCHMARK(BM_WriteLogsReply64KiB);

}  // namespace

int main(int argc, char** argv) {
    orvek::bench::RatioReporter reporter({
        {"tools/call round trip", "BM_ToolCallRoundTrip/real_time", "raw Unix-socket echo",
         "BM_RawUnixSocketEcho/real_time", " (goal: within 10 x)"},
        {"ping line", "BM_HandlePing", "parse and write alone", "BM_ParseAndWritePing"},
        {"64 KiB devserver_logs line", "BM_HandleLogsReply64KiB", "writing the reply once", "BM_WriteLogsReply64KiB"},
    });
    return orvek::bench::runBenchmarks(argc, argv, reporter);
}
