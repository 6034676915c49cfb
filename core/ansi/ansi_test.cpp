/*
 * Runs strip_ansi over a table of inputs, each paired with the text that must survive: colours,
 * titles, hyperlinks, sequences cut short and multi-byte characters.
 */
#include "core/ansi/ansi.hpp"

#include <gtest/gtest.h>

namespace core::ansi {
namespace {

TEST(StripAnsi, RemovesEveryKindOfSequence) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"\x1b[31mError:\x1b[0m boom", "Error: boom"},
      {"\x1b[1;38;5;208mbold\x1b[m", "bold"},
      {"\x1b]0;window title\x07" "after", "after"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"\x1bPq#0;2;0;0;0\x1b\\text", "text"},
      {"a\x1b" "7b\x1b" "8c", "abc"},
      {"cut short \x1b[12", "cut short "},
      {"lone escape at end\x1b", "lone escape at end"},
      {"\x1b[2K\rprogress 50%", "\rprogress 50%"},
      {"héllo ✓", "héllo ✓"},
  };
  // EXPECT_EQ carries on after a mismatch, so the streamed input tells which row failed.
  for (auto& c : cases) EXPECT_EQ(strip_ansi(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace core::ansi
