// orvek-memory's line handling over a real store: the agent's lines go one at a time to a memory tool
// server, each getting at most one reply that parses as a JSON-RPC reply. The first input byte picks the
// session: bit 0 read-only, bit 1 writes need consent, bit 2 no Space. The store is a real SQLite file,
// made anew every few thousand inputs so that it stays small.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fuzz/mcp_reply_check.hpp"
#include "memory/mcp/memory_mcp_server.hpp"
#include "memory/store/memory_store.hpp"

namespace {

using namespace orvek::memory;

std::filesystem::path folder() {
    const std::filesystem::path shm = "/dev/shm";
    const auto base = std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
    return base / ("orvek-memory-fuzz-" + std::to_string(::getpid()));
}

std::shared_ptr<MemoryStore> store() {
    static std::shared_ptr<MemoryStore> current;
    static int uses = 0;
    if (!current || ++uses % 5000 == 0) {
        current.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder(), ignored);
        std::filesystem::create_directories(folder());
        current = std::make_shared<MemoryStore>(folder() / "memory.sqlite");
    }
    return current;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t shape = data[0];
    std::string_view rest = orvek::fuzz::textOf(data + 1, size - 1);

    MemoryServerConfiguration configuration;
    if (!(shape & 4)) {
        configuration.spaceID = "space-1";
        configuration.spaceName = "Work";
        configuration.profileID = "profile-1";
    }
    configuration.agentID = "fuzz-agent";
    configuration.readOnly = shape & 1;
    configuration.requiresConsent = shape & 2;

    MemoryMCPServer server(store(), configuration);
    while (true) {
        const std::size_t newline = rest.find('\n');
        orvek::fuzz::checkReply(server.handleLine(rest.substr(0, newline)));
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    return 0;
}
