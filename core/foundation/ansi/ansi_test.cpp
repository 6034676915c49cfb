#include "core/foundation/ansi/ansi.hpp"

#include <gtest/gtest.h>

#include <string>

namespace core::ansi {
namespace {

// Bytes in a readable form for failure messages.
std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == 0x1b)
      out += "<ESC>";
    else if (c < 0x20 || c >= 0x7f)
      out += "<" + std::to_string(c) + ">";
    else
      out += static_cast<char>(c);
  }
  return out;
}

const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD

TEST(StripAnsi, RemovesSequencesAndKeepsWhatIsNotOne) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[1;38;5;208mbold\x1b[m", "bold"},
      {"\x1b]0;title\x07x", "x"},
      {"\x1b]0;title\x1b\\x", "x"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      // A CSI cut short by the end removes the rest; by an ESC, stops there.
      {"a\x1b[12", "a"},
      {"\x1b[1\x1b[2mX", "X"},
      // Parameters and any other bytes before the final byte go with it.
      {"\x1b[1\n2mX", "X"},
      // Two-character escapes and those with intermediates.
      {"\x1b(B\x1b=\x1b" "7z", "z"},
      {"a\x1b" "7b\x1b" "8c", "abc"},
      {"\x1b#8ok", "ok"},
      // Not an escape sequence: the ESC stays and the walk goes on after it.
      {"\x1b\nx", "\x1b\nx"},
      {"\x1b(\x01y", "\x1b(\x01y"},
      {"\x1b(", "\x1b("},
      {"\x1b\x1b[0mz", "\x1bz"},
      {"lone escape at end\x1b", "lone escape at end\x1b"},
      // Introducers as the last two bytes are removed.
      {"end\x1b[", "end"},
      {"end\x1b]", "end"},
      {"end\x1bP", "end"},
      // A BEL ends an OSC, not a DCS, SOS, PM or APC.
      {"\x1bPq#0;2\x1b\\text", "text"},
      {"\x1bPa\x07" "b\x1b\\c", "c"},
      {"\x1bXsos\x1b\\1\x1b^pm\x1b\\2\x1b_apc\x1b\\3", "123"},
      {"\x1b]unterminated", ""},
      // A string cut by an ESC other than ESC "\" ends before that ESC.
      {"\x1b]0;t\x1b[1mX", "X"},
      {"\x1bPdata\x1b" "7Y", "Y"},
      {"\x1b]0;t\x1b", "\x1b"},
      // Other control bytes stay.
      {"\x1b[2K\rprogress 50%\x07\t\b", "\rprogress 50%\x07\t\b"},
      {"h\xc3\xa9llo \xe2\x9c\x93", "h\xc3\xa9llo \xe2\x9c\x93"},
      // Single-byte C1 controls are no introducers and no UTF-8.
      {"a\x9b" "31mb", "a" + kReplacement + "31mb"},
      {"bad \xff\xfe!", "bad " + kReplacement + kReplacement + "!"},
      {"\x1b[1m\xe2\x9c", kReplacement},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(strip_ansi(c.in)), shown(c.out)) << "input " << shown(c.in);
}

TEST(CollapseCrOverwrites, KeepsTheLastRedrawOfEachLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"no returns\nat all", "no returns\nat all"},
      {"10%\r20%\r30%\ndone", "30%\ndone"},
      {"a\r\r\nb", "a\r\nb"},
      {"abc\r", "abc\r"},
      {"abc\r\r\r", "abc\r"},
      {"x\ry\rz", "z"},
      {"keep\nx\r\ry", "keep\ny"},
      {"one\r\ntwo\rTWO\r\n", "one\r\nTWO\r\n"},
      {"\rstart", "start"},
      {"a\n\rb", "a\nb"},
      {"bad\xff\rok\xc3", "ok" + kReplacement},
      {"\xff\n", kReplacement + "\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown(collapse_cr_overwrites(c.in)), shown(c.out)) << "input " << shown(c.in);
}

TEST(AnsiHelpers, LeaveTheInputAsItIs) {
  const std::string in = "\x1b[1mA\rB\n";
  const std::string copy = in;
  (void)strip_ansi(in);
  (void)collapse_cr_overwrites(in);
  EXPECT_EQ(in, copy);
}

}  // namespace
}  // namespace core::ansi
