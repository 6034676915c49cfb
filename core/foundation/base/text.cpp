#include "core/foundation/base/text.hpp"

#include <cstdint>
#include <cstring>

#include <glib.h>

namespace core::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// One step through UTF-8: a well-formed sequence with its code point, or the
// maximal ill-formed subsequence at that place.
struct Step {
  char32_t code_point;  // U+FFFD when ill-formed
  std::size_t length;   // at least 1
  bool well_formed;
};

// Decodes at `i` by Unicode's table of well-formed byte sequences: the range
// allowed for the second byte depends on the first (no overlongs, surrogates
// or values beyond U+10FFFF), and the first byte out of range ends the
// maximal subpart.
Step decode(std::string_view s, std::size_t i) {
  unsigned char b = byte_at(s, i);
  if (b < 0x80) return {b, 1, true};
  std::size_t length;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};  // C0, C1, F5..FF, or a continuation byte
  }
  std::size_t k = 1;
  for (; k < length && i + k < s.size(); ++k) {
    unsigned char c = byte_at(s, i + k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (k == length) return {cp, length, true};
  return {kReplacement, k, false};
}

// The end of the well-formed run that starts at `i`. ASCII is skipped a word
// at a time and the rest left to GLib's validator; where GLib stops (at a NUL
// byte, which is well-formed UTF-8, or at anything its rules reject) our own
// table decides.
std::size_t well_formed_run(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    for (std::uint64_t word; i + sizeof word <= s.size(); i += sizeof word) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if (word & 0x8080808080808080ULL) break;
    }
    const gchar* end = nullptr;
    if (g_utf8_validate_len(s.data() + i, s.size() - i, &end)) return s.size();
    i = static_cast<std::size_t>(end - s.data());
    Step step = decode(s, i);
    if (!step.well_formed) return i;
    i += step.length;
  }
  return i;
}

}  // namespace

bool is_utf8(std::string_view bytes) { return well_formed_run(bytes, 0) == bytes.size(); }

std::string utf8_lossy(std::string_view bytes) {
  std::size_t run_end = well_formed_run(bytes, 0);
  if (run_end == bytes.size()) return std::string(bytes);

  std::string out;
  out.reserve(bytes.size() + 2 * kReplacementUtf8.size());
  std::size_t i = 0;
  for (;;) {
    out.append(bytes.substr(i, run_end - i));
    if (run_end == bytes.size()) return out;
    out.append(kReplacementUtf8);
    i = run_end + decode(bytes, run_end).length;
    run_end = well_formed_run(bytes, i);
  }
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  Step step = decode(s, i);
  i += step.length;
  return step.code_point;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    if (!is_white_space(next_code_point(s, i))) return s.substr(at);
  }
  return s.substr(s.size());
}

std::string_view trim_end_white_space(std::string_view s) {
  // Reading backwards: the last code point starts at the last byte that is
  // not a continuation byte, at most three bytes before the end. It counts
  // only when it decodes from there to exactly the end.
  while (!s.empty()) {
    std::size_t lead = s.size() - 1;
    while (lead > 0 && s.size() - lead < 4 && is_continuation(byte_at(s, lead))) --lead;
    std::size_t i = lead;
    if (!is_white_space(next_code_point(s, i)) || i != s.size()) break;
    s.remove_suffix(s.size() - lead);
  }
  return s;
}

std::string_view trim_white_space(std::string_view s) { return trim_end_white_space(trim_start_white_space(s)); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t at = i;
    bool space = is_white_space(next_code_point(s, i));
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  std::string_view digits = trim_white_space(s);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

namespace {

void append_utf8(std::string& out, char32_t c) {
  char buf[6];
  const gint n = g_unichar_to_utf8(static_cast<gunichar>(c), buf);
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string to_lowercase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // GLib's per-character tables know no locale (its whole-string functions
  // do: a Turkish one lower-cases "I" to a dotless "ı").
  bool after_letter = false;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_code_point(s, i);
    if (c == 0x0130) {
      out += "i\xcc\x87";
    } else if (c == 0x03A3) {
      bool before_letter = false;
      if (i < s.size()) {
        std::size_t j = i;
        before_letter = g_unichar_isalpha(static_cast<gunichar>(next_code_point(s, j)));
      }
      out += after_letter && !before_letter ? "\xcf\x82" : "\xcf\x83";
    } else {
      append_utf8(out, static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c))));
    }
    after_letter = g_unichar_isalpha(static_cast<gunichar>(c));
  }
  return out;
}

}  // namespace core::text
