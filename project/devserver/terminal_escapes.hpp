#pragma once
// Terminal escape sequences (colours, cursor moves, window titles) in program output.

#include <string>
#include <string_view>

namespace orvek::project {

// The text without its escape sequences: CSI (ESC "[" ... final byte), OSC (ESC "]" ... BEL or ESC "\"),
// string controls (DCS, SOS, PM, APC, likewise ended), and two-byte ESC sequences. A lone trailing ESC is
// dropped too.
std::string stripTerminalEscapes(std::string_view text);

}  // namespace orvek::project
