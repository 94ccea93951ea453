// One request/reply round trip through ProjectIPCClient and ProjectIPCServer (a handler that answers at
// once) against a raw Unix-socket echo of the same request bytes, measured in the same run. The summary
// after the table gives each round trip as a multiple of the raw echo.

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "platform/json.hpp"
#include "platform/unique_fd.hpp"
#include "platform/unix_socket.hpp"
#include "project/ipc/project_ipc.hpp"
#include "project/ipc/project_ipc_client.hpp"
#include "project/ipc/project_ipc_server.hpp"

namespace {

namespace fs = std::filesystem;
using orvek::platform::Json;
using orvek::platform::UniqueFd;
using orvek::project::ProjectIPCClient;
using orvek::project::ProjectIPCServer;

constexpr const char* baselineName = "BM_rawSocketEcho";

// A private folder for the sockets, removed at exit.
struct BenchFolder {
    fs::path path;
    BenchFolder() {
        std::string pattern = "/tmp/orvek-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~BenchFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

BenchFolder& folder() {
    static BenchFolder instance;
    return instance;
}

// The request line the client sends for project_status, so that both sides move the same bytes.
const std::string& requestLine() {
    static const std::string line =
        *orvek::project::ProjectIPC::encodeLine(Json{{"v", 1}, {"id", 1}, {"method", "project_status"},
                                                     {"params", Json::object()}});
    return line;
}

bool readLine(int fd, std::string& buffer) {
    for (;;) {
        if (std::size_t newline = buffer.find('\n'); newline != std::string::npos) {
            buffer.erase(0, newline + 1);
            return true;
        }
        char chunk[4096];
        ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(count));
    }
}

void BM_rawSocketEcho(benchmark::State& state) {
    std::string path = (folder().path / "echo.sock").native();
    ::unlink(path.c_str());
    UniqueFd listener = orvek::platform::makeUnixStreamSocket(false);
    sockaddr_un address = orvek::platform::unixAddress(path);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 8) != 0) {
        state.SkipWithError("cannot listen");
        return;
    }
    std::thread echo([&] {
        UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        char chunk[4096];
        for (;;) {
            ssize_t count = ::read(peer.get(), chunk, sizeof chunk);
            if (count <= 0) return;
            if (orvek::platform::sendNoSignal(peer.get(), chunk, static_cast<std::size_t>(count)) != count) return;
        }
    });

    UniqueFd client;
    orvek::platform::connectUnix(path, orvek::platform::Deadline::after(5), client);
    std::string buffer;
    for (auto _ : state) {
        orvek::platform::sendAll(client.get(), requestLine(), orvek::platform::Deadline::after(5));
        if (!readLine(client.get(), buffer)) {
            state.SkipWithError("echo ended");
            break;
        }
    }
    client.reset();
    echo.join();
    ::unlink(path.c_str());
}
BENCHMARK(BM_rawSocketEcho)->UseRealTime();

void BM_ipcRoundTrip(benchmark::State& state) {
    fs::path socket = folder().path / "run" / "ipc.sock";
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

// Prints each benchmark's time per iteration as a multiple of the raw echo's, after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto baseline = times_.find(baselineName);
        if (baseline == times_.end() || baseline->second <= 0) return;
        for (const auto& [name, time] : times_) {
            if (name == baselineName) continue;
            std::printf("%s: %.2fx %s\n", name.c_str(), time / baseline->second, baselineName);
        }
    }

   private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
