// UTF-8 text as the rest of the code base sees it: bytes from a child, a file
// or the environment made into valid UTF-8, read one code point at a time,
// and trimmed or split at Unicode white space.
//
//   std::string line = core::text::utf8_lossy(bytes);
//   for (auto word : core::text::split_white_space(core::text::trim_white_space(line))) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::text {

// True when the bytes are well-formed UTF-8 (NUL bytes included).
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8 text: valid input comes back unchanged, and each maximal
// ill-formed subsequence (the longest prefix of a well-formed sequence, or a
// single byte that starts none) becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The code point starting at byte `i`, advancing `i` past it. An ill-formed
// subsequence reads as U+FFFD and is stepped over as utf8_lossy() would
// replace it, so walking any bytes gives the code points of their lossy text.
// `i` must be below s.size().
char32_t next_code_point(std::string_view s, std::size_t& i);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// The text without leading white space.
std::string_view trim_start_white_space(std::string_view s);

// The text without trailing white space.
std::string_view trim_end_white_space(std::string_view s);

// The text without leading and trailing white space.
std::string_view trim_white_space(std::string_view s);

// The words between runs of white space; leading and trailing white space give
// no empty words.
std::vector<std::string_view> split_white_space(std::string_view s);

// Unicode's full lower-case mapping of UTF-8 text, the same in every locale
// (a Turkish one included): U+0130 becomes "i" and U+0307, a capital sigma
// that ends a word becomes "ς". Ill-formed bytes read as U+FFFD, as
// utf8_lossy() gives them.
std::string to_lowercase(std::string_view s);

// A port number as people and files write it: decimal digits with white
// space around them and an optional leading "+", 0 to 65535. Nothing for
// anything else.
std::optional<std::uint16_t> parse_port(std::string_view s);

}  // namespace core::text
