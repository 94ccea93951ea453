// One request/reply round trip through ProjectIPCClient and ProjectIPCServer (a handler that answers at
// once) against a raw Unix-socket echo of the same request bytes, measured in the same run. The summary
// after the table gives each round trip as a multiple of the raw echo.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/support/ratio_reporter.hpp"
#include "bench/support/unix_socket_echo.hpp"
#include "platform/json.hpp"
#include "project/ipc/project_ipc.hpp"
#include "project/ipc/project_ipc_client.hpp"
#include "project/ipc/project_ipc_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using orvek::platform::Json;
using orvek::project::ProjectIPCClient;
using orvek::project::ProjectIPCServer;

// A private folder for the sockets, removed at exit.
const orvek::testing::TempDir& folder() {
    static const orvek::testing::TempDir instance("orvek-bench");
    return instance;
}

// The request line the client sends for project_status, so that both sides move the same bytes.
const std::string& requestLine() {
    static const std::string line =
        *orvek::project::ProjectIPC::encodeLine(Json{{"v", 1}, {"id", 1}, {"method", "project_status"},
                                                     {"params", Json::object()}});
    return line;
}

void BM_rawSocketEcho(benchmark::State& state) {
    orvek::bench::measureUnixSocketEcho(state, folder() / "echo.sock", requestLine());
}
BENCHMARK(BM_rawSocketEcho)->UseRealTime();

void BM_ipcRoundTrip(benchmark::State& state) {
    std::filesystem::path socket = folder() / "run" / "ipc.sock";
    ProjectIPCServer server(
        socket, [](const std::string&) -> std::optional<std::string> { return "space"; },
        [](pid_t) { return true; }, [](std::string_view) {},
        [](const std::string&, orvek::project::ProjectIPC::Method, const Json&, ProjectIPCServer::ReplyCallback reply) {
            reply(Json{{"ok", true}});
        });
    server.start();
    ProjectIPCClient client(socket.native(), "token");
    client.call("project_status", Json::object(), 5);  // connect and hello outside the timing
    for (auto _ : state) {
        benchmark::DoNotOptimize(client.call("project_status", Json::object(), 5));
    }
}
BENCHMARK(BM_ipcRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    orvek::bench::RatioReporter reporter({{"project_status round trip", "BM_ipcRoundTrip/real_time",
                                           "raw Unix-socket echo", "BM_rawSocketEcho/real_time"}});
    return orvek::bench::runBenchmarks(argc, argv, reporter);
}
