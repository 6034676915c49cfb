/*
 * Runs each input through all three functions and compares the exact bytes. The two expected
 * columns differ only where the input holds a NUL, which the script form keeps.
 */
#include "vorel/bridge/page_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vorel {
namespace {

using namespace std::string_literals;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(PageText, EveryTextBecomesValidUtf8WithoutNul) {
  struct Case {
    const char* name;
    std::string in;
    std::string c_text;  // page_c_text
    std::string script;  // page_script_text
  } cases[] = {
      {"ascii", "the disk is full", "the disk is full", "the disk is full"},
      {"valid multibyte", "d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80", "d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80",
       "d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80"},
      {"empty", "", "", ""},
      {"lone 0xff", "\xff", kFffd, kFffd},
      {"QEMU reply bytes", "\xff\xfe" "abc", kFffd + kFffd + "abc", kFffd + kFffd + "abc"},
      {"embedded NUL", "a\0b"s, "a" + kFffd + "b", "a\0b"s},
      {"NUL at the end", "ab\0"s, "ab" + kFffd, "ab\0"s},
      {"surrogate as UTF-8", "x\xed\xa0\x80y", "x" + kFffd + kFffd + kFffd + "y", "x" + kFffd + kFffd + kFffd + "y"},
      {"cut sequence", "ok \xE2\x82", "ok " + kFffd, "ok " + kFffd},
      {"overlong slash", "\xC0\xAF", kFffd + kFffd, kFffd + kFffd},
      {"NUL and bad byte", "\0\x80"s, kFffd + kFffd, "\0"s + kFffd},
  };
  // The number of replacements follows the maximal ill-formed subsequences: E2 82 is a valid start
  // cut short and gives one, while in ED A0 80 the second byte can't follow the first, so each
  // byte gives its own.
  for (const auto& c : cases) {
    EXPECT_EQ(page_c_text(c.in), c.c_text) << c.name;
    EXPECT_EQ(page_script_text(c.in), c.script) << c.name;
    std::string in_place = c.in;
    make_page_script_text(in_place);
    EXPECT_EQ(in_place, c.script) << c.name;
  }
}

}  // namespace
}  // namespace vorel
