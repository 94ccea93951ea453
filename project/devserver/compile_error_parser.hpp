#pragma once
// Finds the compile errors that dev servers and build tools print into their output (bundler overlays, the
// TypeScript compiler, esbuild, framework compilers) and tells which of them a later success has cleared.
// Pure computation on its arguments; safe to call from any thread.

#include <string_view>
#include <vector>

#include "project/devserver/compile_error.hpp"
#include "project/devserver/dev_server_log_line.hpp"

namespace orvek::project {

class CompileErrorParser {
   public:
    CompileErrorParser() = delete;

    static constexpr std::size_t maxFrameLines = 12;
    static constexpr std::size_t maxMessageLength = 1000;  // characters, the ellipsis included

    // Every error block in the lines, in log order, repeats kept. Lines the system wrote itself (stream
    // orvek) are ignored. Paths are made relative to projectRoot; a path outside it is not used.
    static std::vector<CompileError> errors(const std::vector<DevServerLogLine>& lines, std::string_view projectRoot);

    // The errors no later success line cleared: a whole-build success clears every earlier error, a
    // hot update of files clears the earlier errors in those files and those without a file.
    static std::vector<CompileError> activeErrors(const std::vector<DevServerLogLine>& lines,
                                                  std::string_view projectRoot);
};

}  // namespace orvek::project
