// Plain-text views of terminal output.
#pragma once

#include <string>
#include <string_view>

namespace core::ansi {

// The text without terminal escape sequences: control sequences (ESC [ ...
// final byte), operating-system commands ended by BEL or ESC \, device
// control and similar strings (ESC P, X, ^, _ ... ESC \), and the other
// two-character escapes. Text after a sequence cut short is dropped.
std::string strip_ansi(std::string_view text);

}  // namespace core::ansi
