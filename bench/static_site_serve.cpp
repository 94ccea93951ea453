// Serves a folder with StaticSiteServer for load tools and browsers: static_site_serve FOLDER [PORT].
// Prints the address once the server runs, and stops when standard input ends. Without a port (or with 0)
// the system picks a free one.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "project/devserver/dev_server_log.hpp"
#include "project/site/static_site_server.hpp"

namespace {

using orvek::project::DevServerLog;
using orvek::project::DevServerState;
using orvek::project::PortFinding;
using orvek::project::StaticSiteServer;

class GivenPort final : public PortFinding {
   public:
    explicit GivenPort(int port) : port_(port) {}
    std::optional<int> freePort(int) const override { return port_; }

   private:
    int port_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: static_site_serve FOLDER [PORT]\n";
        return 2;
    }
    int port = 0;
    if (argc == 3) {
        char* end = nullptr;
        long value = std::strtol(argv[2], &end, 10);
        if (*end != '\0' || value < 0 || value > 65535) {
            std::cerr << "static_site_serve: not a port: " << argv[2] << "\n";
            return 2;
        }
        port = static_cast<int>(value);
    }

    auto log = std::make_shared<DevServerLog>(DevServerLog::capacity);
    // Declared first: the server's callback uses them until the server is gone.
    std::mutex lock;
    std::condition_variable settled;
    std::optional<DevServerState> outcome;
    StaticSiteServer server(argv[1], std::make_shared<GivenPort>(port), log);
    server.setOnStateChange([&](const DevServerState& state) {
        if (!state.address() && !state.as<DevServerState::Crashed>()) return;
        std::scoped_lock held(lock);
        outcome = state;
        settled.notify_all();
    });
    server.start();
    {
        std::unique_lock held(lock);
        settled.wait(held, [&] { return outcome.has_value(); });
    }
    if (!outcome->address()) {
        for (const auto& line : log->tail(5)) std::cerr << "static_site_serve: " << line << "\n";
        return 1;
    }
    std::cout << outcome->address()->url << std::endl;

    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    std::promise<void> stopped;
    server.stop([&] { stopped.set_value(); });
    stopped.get_future().wait();
    return 0;
}
