#include "core/foundation/base/text.hpp"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace core::text {
namespace {

using namespace std::string_literals;

// The bytes with each non-printable-ASCII byte shown as \xHH, for messages.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    }
  }
  return out;
}

// The text rebuilt from the code points next_code_point() reads.
std::string reencode(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    char buf[6];
    out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(next_code_point(bytes, i), buf)));
  }
  return out;
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubsequenceOnce) {
  const std::string r = "\ufffd";
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\u00e9t\u00e9 \u2014 \U0001F600 \U0010FFFF", "\u00e9t\u00e9 \u2014 \U0001F600 \U0010FFFF"},
      {"\ufffd \ufffe \uffff", "\ufffd \ufffe \uffff"},  // noncharacters are well-formed
      {"a\0b\0"s, "a\0b\0"s},                               // NUL is well-formed too
      {"\0\xff"s, "\0"s + r},
      {"a\xff" "b", "a" + r + "b"},
      {"\xe2\x82" "x", r + "x"},                     // cut off before another character
      {"\xf0\x9f\x98", r},                           // cut off at the end
      {"\xe2", r},
      {"\xc0\x80", r + r},                           // overlong: C0 starts nothing
      {"\xe0\x80\x80", r + r + r},                   // overlong: E0 needs A0..BF next
      {"\xf0\x8f\xbf\xbf", r + r + r + r},           // overlong: F0 needs 90..BF next
      {"\xed\xa0\x80", r + r + r},                   // a surrogate
      {"\xed\x9f\xbf", "\ud7ff"},                    // the last code point before them
      {"\xf4\x90\x80\x80", r + r + r + r},           // beyond U+10FFFF
      {"\x80", r},                                   // lone continuation byte
      {"\x80\xbf" "a\xbf", r + r + "a" + r},
      {"\xf5\x80\x80\x80", r + r + r + r},           // F5..FF start nothing
      {"\xf8\x88\x80\x80\x80", r + r + r + r + r},
      {"\xfe\xff", r + r},
      {"\xf1\x80\x80\xe1\x80\xc2", r + r + r},      // three cut-off sequences
      {"\xf1\x80\x80\xf1\x80\x80\x80", r + "\U00040000"},
      // Past the first eight bytes, where ASCII is skipped a word at a time.
      {"0123456789\xc3\xa9\xe2", "0123456789\u00e9" + r},
      {"01234567\xff" "89abcdef\xc3", "01234567" + r + "89abcdef" + r},
      {"abcdefg\xe2\x82\xac" "abcdefgh\0\xed\xbf\xbf"s, "abcdefg\u20acabcdefgh\0"s + r + r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text) << hex(c.bytes);
    EXPECT_EQ(is_utf8(c.bytes), c.bytes == c.text) << hex(c.bytes);
  }
}

// Every short sequence over bytes at the edges of the ranges that decide
// well-formedness: GLib's validator is the judge of which are valid, and
// reading code point by code point must give exactly the lossy text.
TEST(Utf8Lossy, AgreesWithGlibAndWithCodePointReading) {
  const unsigned char edges[] = {0x01, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF};
  std::vector<std::string> tails = {""};
  for (int len = 1; len <= 4; ++len) {
    std::vector<std::string> longer;
    for (const auto& t : tails)
      for (unsigned char b : edges) longer.push_back(t + static_cast<char>(b));
    tails = std::move(longer);
    for (const auto& tail : tails) {
      for (std::string bytes : {tail, "abcde" + tail}) {  // the second straddles an eight-byte word
        bool valid = g_utf8_validate_len(bytes.data(), bytes.size(), nullptr);
        std::string lossy = utf8_lossy(bytes);
        ASSERT_EQ(is_utf8(bytes), valid) << hex(bytes);
        ASSERT_EQ(lossy == bytes, valid) << hex(bytes);
        ASSERT_EQ(reencode(bytes), lossy) << hex(bytes);
        ASSERT_TRUE(g_utf8_validate_len(lossy.data(), lossy.size(), nullptr)) << hex(bytes);
      }
    }
  }
}

// White_Space is exactly the space, line and paragraph separators plus the
// ASCII controls from tab to carriage return and NEL.
TEST(IsWhiteSpace, MatchesTheSeparatorCategoriesAndTheSpacingControls) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    GUnicodeType type = g_unichar_type(c);
    bool expected = type == G_UNICODE_SPACE_SEPARATOR || type == G_UNICODE_LINE_SEPARATOR ||
                    type == G_UNICODE_PARAGRAPH_SEPARATOR || (c >= 0x09 && c <= 0x0D) || c == 0x85;
    ASSERT_EQ(is_white_space(c), expected) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtEitherEnd) {
  struct Case {
    std::string text, start, end, both;
  } cases[] = {
      {"", "", "", ""},
      {" \t\r\n\v\f", "", "", ""},
      {"\u00a0\u3000\u2028", "", "", ""},
      {"x", "x", "x", "x"},
      {" a b ", "a b ", " a b", "a b"},
      {"\u3000\u00a0lunaric 1.0\u2029\u205f\u0085", "lunaric 1.0\u2029\u205f\u0085", "\u3000\u00a0lunaric 1.0",
       "lunaric 1.0"},
      // Look-alikes without the property stay.
      {"\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff"},
      {"\u180e\u2060", "\u180e\u2060", "\u180e\u2060", "\u180e\u2060"},
      // Bytes of a white-space character that do not form it stay.
      {"\xa0x\x85", "\xa0x\x85", "\xa0x\x85", "\xa0x\x85"},
      {"x\xe3\x80", "x\xe3\x80", "x\xe3\x80", "x\xe3\x80"},
      {"\xc2 ", "\xc2 ", "\xc2", "\xc2"},
      {"x\x80\xe3\x80\x80", "x\x80\xe3\x80\x80", "x\x80", "x\x80"},
      {"\xe2\x80\x80\x80", "\x80", "\xe2\x80\x80\x80", "\x80"},
      {"\xf0\x80\x80\x80 ", "\xf0\x80\x80\x80 ", "\xf0\x80\x80\x80", "\xf0\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_start_white_space(c.text), c.start) << hex(c.text);
    EXPECT_EQ(trim_end_white_space(c.text), c.end) << hex(c.text);
    EXPECT_EQ(trim_white_space(c.text), c.both) << hex(c.text);
  }
}

TEST(SplitWhiteSpace, GivesTheWordsBetweenRunsOfWhiteSpace) {
  using Words = std::vector<std::string_view>;
  struct Case {
    std::string text;
    Words words;
  } cases[] = {
      {"", {}},
      {" \u3000\t", {}},
      {"one", {"one"}},
      {"  lunaric   0.40.0 (3f2a1c)\n", {"lunaric", "0.40.0", "(3f2a1c)"}},
      {"lunaric\u00a01.2.3\u3000beta", {"lunaric", "1.2.3", "beta"}},
      {"a\u0085b\u2028c", {"a", "b", "c"}},
      {"a\u200bb", {"a\u200bb"}},  // a zero-width space is no white space
      {"a\x85" "b \xff", {"a\x85" "b", "\xff"}},  // nor is a stray byte of NEL
  };
  for (const auto& c : cases) EXPECT_EQ(split_white_space(c.text), c.words) << hex(c.text);
}

// Unicode's mapping, not the user's locale: under a Turkish one GLib's
// whole-string mapping turns "I" into a dotless "ı", and "DEVICES" would
// name no pane, sorts would differ from everyone else's.
TEST(ToLowercase, MapsFullyAndTheSameInATurkishLocale) {
  test_support::TempDir dir;
  const std::string built = (dir / "tr_TR.UTF-8").string();
  const std::string command = "localedef -i tr_TR -f UTF-8 " + built + " >/dev/null 2>&1";
  (void)std::system(command.c_str());
  ASSERT_TRUE(std::filesystem::exists(built)) << "localedef could not build the Turkish locale";
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  const std::string before = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr);
  gchar* glib = g_utf8_strdown("I", -1);
  EXPECT_STREQ(glib, "\u0131") << "the Turkish locale is not in force";
  g_free(glib);

  struct Case {
    std::string text, lower;
  } cases[] = {
      {"DEVICES", "devices"},
      {"\u0130stanbul", "i\u0307stanbul"},
      {"\u039F\u0394\u039F\u03A3 \u03A3\u0391 \u03A3", "\u03BF\u03B4\u03BF\u03C2 \u03C3\u03B1 \u03C3"},
      {"\u00C0B\xff", "\u00E0b\uFFFD"},
      {"a\0B"s, "a\0b"s},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lowercase(c.text), c.lower) << c.text;
  std::setlocale(LC_ALL, before.c_str());
  ::unsetenv("LOCPATH");
}

}  // namespace
}  // namespace core::text
