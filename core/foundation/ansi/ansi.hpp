// Plain-text views of terminal output. Both helpers make one pass over the
// bytes into a new buffer no larger than the input, then read it as UTF-8
// with U+FFFD in place of every invalid sequence (valid text is not copied
// again).
#pragma once

#include <string>
#include <string_view>

namespace core::ansi {

// The text without terminal escape sequences. At an ESC:
//   "[" ...        control sequence, up to and including the first byte in
//                  0x40..0x7E; cut short by another ESC (which starts the next
//                  sequence) or by the end of the input (all of it removed)
//   "]" ...        operating-system command, up to a BEL or ESC "\"
//   P X ^ _ ...    device control and similar strings, up to ESC "\" (a BEL
//                  does not end them); an ESC not followed by "\" ends the
//                  string just before it, and one that is the last byte stays
//   other          intermediates 0x20..0x2F and a final byte 0x30..0x7E;
//                  anything else there, or the end, leaves the ESC as it is
// An ESC that is the last byte stays. Every other byte stays, single-byte C1
// controls included (they come out as U+FFFD).
std::string strip_ansi(std::string_view bytes);

// Keeps only what each line shows after its last carriage return: a run of
// CRs followed by more text on the same line drops the line so far; a run
// followed by a line feed, or ending the input, stays as one CR.
std::string collapse_cr_overwrites(std::string_view bytes);

}  // namespace core::ansi
