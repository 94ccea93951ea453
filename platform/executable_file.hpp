#pragma once
// The tests for an executable file at a path.

#include <string>

namespace orvek::platform {

// True when the path names something that exists, is not a folder (after following links) and that this
// process may execute.
bool isExecutableFile(const std::string& path);

// True when the path names a regular file (after following links) that this process may execute: what a
// command search takes, which passes over FIFOs, sockets and devices however their mode bits read.
bool isExecutableRegularFile(const std::string& path);

}  // namespace orvek::platform
