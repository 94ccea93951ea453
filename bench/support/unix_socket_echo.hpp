#pragma once
// The baseline for round trips over a Unix socket: a thread that echoes every byte it reads, listening on a
// path, with a client that writes one line and reads it back whole per iteration.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string_view>

namespace orvek::bench {

// Listens on `socketPath` (replacing what is there), connects to it and times `line` (ending in a newline)
// echoed back once per iteration. Skips with an error when the socket cannot be set up or the echo ends.
void measureUnixSocketEcho(benchmark::State& state, const std::filesystem::path& socketPath, std::string_view line);

}  // namespace orvek::bench
