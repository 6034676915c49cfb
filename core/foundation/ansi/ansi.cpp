#include "core/foundation/ansi/ansi.hpp"

#include "core/foundation/base/text.hpp"

namespace core::ansi {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

bool in_range(char c, unsigned lo, unsigned hi) {
  auto u = static_cast<unsigned char>(c);
  return u >= lo && u <= hi;
}

// Where the walk goes on after a string sequence whose body starts at `i`:
// just past its terminator (BEL when `bel_ends`, or ESC "\"), at an ESC that
// does not end it, or at the end of the input.
std::size_t skip_string(std::string_view s, std::size_t i, bool bel_ends) {
  for (; i < s.size(); ++i) {
    if (bel_ends && s[i] == kBel) return i + 1;
    if (s[i] == kEsc) return i + 1 < s.size() && s[i + 1] == '\\' ? i + 2 : i;
  }
  return s.size();
}

std::string as_text(std::string out) {
  if (text::is_utf8(out)) return out;
  return text::utf8_lossy(out);
}

}  // namespace

std::string strip_ansi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != kEsc || i + 1 == s.size()) {
      out += s[i++];
      continue;
    }
    const char kind = s[i + 1];
    if (kind == '[') {
      std::size_t j = i + 2;
      while (j < s.size() && s[j] != kEsc && !in_range(s[j], 0x40, 0x7e)) ++j;
      i = j < s.size() && s[j] != kEsc ? j + 1 : j;
    } else if (kind == ']') {
      i = skip_string(s, i + 2, true);
    } else if (kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      i = skip_string(s, i + 2, false);
    } else {
      std::size_t j = i + 1;
      while (j < s.size() && in_range(s[j], 0x20, 0x2f)) ++j;
      if (j < s.size() && in_range(s[j], 0x30, 0x7e)) {
        i = j + 1;
      } else {
        out += s[i++];  // not a sequence: the ESC stays
      }
    }
  }
  return as_text(std::move(out));
}

std::string collapse_cr_overwrites(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t line_start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\r') {
      std::size_t j = i;
      while (j < s.size() && s[j] == '\r') ++j;
      if (j == s.size() || s[j] == '\n')
        out += '\r';
      else
        out.resize(line_start);
      i = j;
      continue;
    }
    out += c;
    if (c == '\n') line_start = out.size();
    ++i;
  }
  return as_text(std::move(out));
}

}  // namespace core::ansi
