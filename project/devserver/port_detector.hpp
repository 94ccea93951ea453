#pragma once
// Finds the local addresses that a dev server prints ("Local: http://localhost:5173/") in its output lines.
// The expressions are compiled once and shared; every operation may be called from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "project/devserver/port_candidate.hpp"

namespace orvek::project {

class PortDetector {
   public:
    PortDetector() = delete;

    // The text without terminal escape sequences (colours, cursor moves, titles, links), as a terminal
    // shows it (stripTerminalEscapes). A text without ESC or a C1 control that begins a sequence comes back
    // as it is.
    static std::string stripANSI(std::string_view text);

    // The local addresses in one output line, in order of first appearance, without repeats. A line that
    // holds the word Network describes an address on the network and gives none. 0.0.0.0 and bracketed
    // IPv6 loopback hosts become localhost; punctuation closing a sentence or bracket is not part of a path.
    static std::vector<PortCandidate> candidates(std::string_view line);
};

}  // namespace orvek::project
