#include "core/ansi/ansi.hpp"

namespace core::ansi {

namespace {
constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

// Index just past a string ended by BEL (when `bel_ends`) or ESC \.
std::size_t skip_string(std::string_view s, std::size_t i, bool bel_ends) {
  for (; i < s.size(); ++i) {
    if (bel_ends && s[i] == kBel) return i + 1;
    if (s[i] == kEsc && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
  }
  return s.size();
}
}  // namespace

std::string strip_ansi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != kEsc) {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) break;
    char kind = s[i + 1];
    if (kind == '[') {
      // Control sequence: parameters and intermediates, then a final byte
      // in 0x40..0x7e.
      std::size_t j = i + 2;
      while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
      i = j < s.size() ? j + 1 : s.size();
    } else if (kind == ']') {
      i = skip_string(s, i + 2, true);
    } else if (kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      i = skip_string(s, i + 2, false);
    } else {
      i += 2;  // a two-character escape such as ESC 7 or ESC =
    }
  }
  return out;
}

}  // namespace core::ansi
