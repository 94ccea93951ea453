#pragma once
// Terminal escape sequences (colours, cursor moves, window titles, links) in program output, read as a
// terminal reads them.
//
// A sequence begins at ESC or at a C1 control that begins one, which counts as its ESC form: U+009B as
// ESC "[", U+009D as ESC "]", U+0090 as ESC "P", U+0098 as ESC "X", U+009E as ESC "^", U+009F as ESC "_",
// and U+009C as ESC "\" (ST). The other C1 controls stand alone, as the C0 controls do, and stay in the text
// like them (U+0085, NEL, is a line end to the masking patterns). C1 controls are read only as the UTF-8 of
// those characters (C2 90 to C2 9F): the text is UTF-8, and a byte 0x80 to 0x9F on its own is part of
// another character (or, in a line read from a pipe or given to the output log, already replaced by U+FFFD
// when the line was repaired), so it is never taken for a control.
//
// - CSI (ESC "["): parameter and intermediate bytes (0x20 to 0x3F), then one final byte (0x40 to 0x7E).
// - String controls, OSC (ESC "]"), DCS (ESC "P"), SOS (ESC "X"), PM (ESC "^") and APC (ESC "_"): their
//   text runs to BEL, to ST (ESC "\" or U+009C), or to where another sequence begins (any other ESC, or one of
//   those C1 controls), and to the end of the text when none comes. That text is not shown.
// - ESC, intermediates (0x20 to 0x2F), final byte (0x30 to 0x7E): character-set selections and the like.
// - ESC and one byte 0x30 to 0x7E: the two-byte escapes.
// A sequence cut short by a byte that fits none of its parts ends there, and that byte is read as usual. An
// ESC before such a byte, and an ESC at the end, are dropped alone.
//
// Every function reads each byte a bounded number of times: linear in the text's length, whatever it holds.

#include <string>
#include <string_view>

namespace orvek::project {

// Whether the text holds an ESC or one of the C1 controls above: without one, the functions below return
// what they are given (stripTerminalEscapes) or nothing (hiddenTerminalText).
bool holdsTerminalEscapes(std::string_view text);

// What a terminal shows of the text: every escape sequence taken out, string controls with their text.
std::string stripTerminalEscapes(std::string_view text);

// The text that string controls carry (titles, link targets, device strings), which a terminal does not
// show: each control's text on a line of its own, in order. Empty when the text holds no string control.
std::string hiddenTerminalText(std::string_view text);

}  // namespace orvek::project
