// Compile-error parsing of any dev-server output: lines cut from the input at line feeds, each line's
// stream chosen by its first byte. Every error keeps the limits (message of at most 1000 characters in
// valid UTF-8, at most 12 frame lines, line and column only with a file, a project-relative file), and the
// active errors are some of the errors, in the same order. Inputs reach 64 KiB under a limit of 2 s each
// (compile_errors_fuzz.flags), and the seeds hold long lines in the shapes that cost a backtracking search
// the square of their length: a line that is not read in linear time fails the run.

#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/text.hpp"
#include "project/devserver/compile_error_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvek::project;
    using orvek::fuzz::require;
    std::string_view rest = orvek::fuzz::textOf(data, size);

    std::vector<DevServerLogLine> lines;
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        auto stream = DevServerLogLine::Stream::out;
        if (!line.empty() && line.front() == '\x01') stream = DevServerLogLine::Stream::err;
        if (!line.empty() && line.front() == '\x02') stream = DevServerLogLine::Stream::orvek;
        lines.push_back({static_cast<std::int64_t>(lines.size()) + 1, stream, std::string(line)});
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }

    const std::string root = "/home/dev/app";
    const auto errors = CompileErrorParser::errors(lines, root);
    for (const CompileError& error : errors) {
        require(orvek::platform::isValidUTF8(error.message), "a message that is not UTF-8");
        require(orvek::platform::characterCount(error.message) <= CompileErrorParser::maxMessageLength,
                "a message past the limit");
        require(error.frame.size() <= CompileErrorParser::maxFrameLines, "too many frame lines");
        require(error.file || (!error.line && !error.column), "a line or column without a file");
        if (error.file) {
            require(!error.file->empty() && error.file->front() != '/', "a file that is not project-relative");
            const std::string parts = "/" + *error.file + "/";
            require(parts.find("/../") == std::string::npos && parts.find("/node_modules/") == std::string::npos,
                    "a file outside the project or under node_modules");
        }
        require(error.seq >= 1 && error.seq <= static_cast<std::int64_t>(lines.size()), "a seq of no line");
    }
    const auto active = CompileErrorParser::activeErrors(lines, root);
    std::size_t at = 0;
    for (const CompileError& error : active) {
        while (at < errors.size() && !(errors[at] == error)) ++at;
        require(at < errors.size(), "an active error that is not among the errors, in order");
        ++at;
    }
    return 0;
}
