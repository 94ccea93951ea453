// Asks a shell for its PATH the way launch planning does, from a process of its own, so that a test can run
// the question with a controlling terminal:
//   shell_path_query SHELL TIMEOUT TOOL
// prints the folders that resolving TOOL gives, joined by ":", then a line with the number of shell runs.
// The shell gets this program's environment.

#include <cstdio>
#include <string>

#include "platform/environment.hpp"
#include "platform/numbers.hpp"
#include "project/devserver/shell_path.hpp"

int main(int argc, char** argv) {
    const auto timeout = argc == 4 ? orvek::platform::parseDecimalNumber(argv[2]) : std::nullopt;
    if (!timeout) {
        std::fprintf(stderr, "usage: shell_path_query SHELL TIMEOUT TOOL\n");
        return 2;
    }
    orvek::project::ShellPath shellPath(std::string(argv[1]), *timeout,
                                        orvek::platform::processEnvironment(), {});
    std::string joined;
    for (const std::string& folder : shellPath.resolve(std::string(argv[3]))) {
        if (!joined.empty()) joined += ':';
        joined += folder;
    }
    std::printf("%s\n%d\n", joined.c_str(), shellPath.queries());
    return 0;
}
