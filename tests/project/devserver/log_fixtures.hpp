#pragma once
// Dev-server output kept as fixtures in tests/project/devserver/data: one line per log line, the stream
// ("out" or "err"), a tab, then the text exactly as the tool wrote it (escapes included). Shared by the
// compile-error tests and benchmark.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "project/devserver/dev_server_log_line.hpp"

namespace orvek::testing {

// The fixture's lines, numbered from firstSeq.
inline std::vector<project::DevServerLogLine> logFixture(const std::string& name, std::int64_t firstSeq = 1) {
    const auto path = std::filesystem::path(ORVEK_SOURCE_DIR) / "tests/project/devserver/data" / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read fixture " + path.string());
    std::vector<project::DevServerLogLine> lines;
    std::string row;
    while (std::getline(in, row)) {
        const std::size_t tab = row.find('\t');
        const auto stream = project::DevServerLogLine::streamFromRaw(row.substr(0, tab));
        if (tab == std::string::npos || !stream) throw std::runtime_error("bad fixture row in " + name + ": " + row);
        lines.push_back({firstSeq + static_cast<std::int64_t>(lines.size()), *stream, row.substr(tab + 1)});
    }
    return lines;
}

}  // namespace orvek::testing
