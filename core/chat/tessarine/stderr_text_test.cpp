/*
 * Runs each of the four stderr functions over a table of named cases, with lines as input and the
 * expected result beside them. A failed EXPECT prints the case's name and lets the loop go on, so
 * one run shows every broken case. The npm message that several tables share holds both the error
 * word and a cache path in a single line.
 */
#include "core/chat/tessarine/stderr_text.hpp"

#include <gtest/gtest.h>

namespace core::tessarine {
namespace {

using Lines = std::vector<std::string>;

// The adjacent literals form one line without a break. It names the entry 2f1e9a0c7b twice, and
// the search takes it from the first path.
const char* kEnotempty =
    "npm ERR! ENOTEMPTY: directory not empty, rename '/home/u/.npm/_npx/2f1e9a0c7b/node_modules/x' -> "
    "'/home/u/.npm/_npx/2f1e9a0c7b/node_modules/.x-Ab12'";

// The case with "-bad" and "good" in one line fixes that a rejected name ends the search in that
// line, though later lines are still tried. In the case without a marker, "_npx/abc" lacks the
// leading slash that the marker includes.
TEST(StderrText, FindsTheNpxCacheEntryALineNames) {
  struct Case {
    const char* name;
    Lines lines;
    std::optional<std::string> entry;
  } cases[] = {
      {"cut at the next slash", {"x /_npx/abc123/node_modules/x"}, "abc123"},
      {"up to the line's end", {"path /home/u/.npm/_npx/DEADbeef9"}, "DEADbeef9"},
      {"npm's own message", {"npm ERR! code ENOTEMPTY", kEnotempty}, "2f1e9a0c7b"},
      {"only the first marker of a line counts", {"/_npx/-bad/ then /_npx/good/"}, std::nullopt},
      {"empty after the marker, next line tried", {"x /_npx/", "y /_npx/next1"}, "next1"},
      {"a slash right after the marker", {"x /_npx//abc", "y"}, std::nullopt},
      {"a character that is no ASCII letter or digit",
       {"x /_npx/ab-c/d", "x /_npx/ab.c", "x /_npx/\xc3\xa9t\xc3\xa9"},
       std::nullopt},
      {"the first good line wins", {"x /_npx/ab_c/", "y /_npx/first/", "z /_npx/second/"}, "first"},
      {"no marker", {"_npx/abc", "/npx/abc"}, std::nullopt},
      {"no lines", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(npx_corrupt_hash(c.lines), c.entry) << c.name;
  }
}

// The entry "a-b" is refused for its hyphen, so ENOTEMPTY next to an _npx path is not enough here,
// unlike for the explanation tested below.
TEST(StderrText, ACorruptCacheNeedsEnotemptyAndAnEntry) {
  struct Case {
    const char* name;
    Lines lines;
    bool corrupt;
  } cases[] = {
      {"npm's message", {"npm ERR! code ENOTEMPTY", kEnotempty}, true},
      {"the two on different lines", {"error ENOTEMPTY", "at /x/_npx/abc/y"}, true},
      {"ENOTEMPTY without an entry", {"error ENOTEMPTY", "at /x/_npx/a-b/y"}, false},
      {"an entry without ENOTEMPTY", {"error EACCES", "at /x/_npx/abc/y"}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_corrupt_npx_cache_failure(c.lines), c.corrupt) << c.name;
  }
}

TEST(StderrText, ExplainsACorruptCacheWhenBothWordsAppear) {
  // The text is repeated word for word, so a change to the message in distill_local_failure has to
  // be made here too.
  const std::string explanation =
      "npx couldn't install the agent adapter \u2014 its cache is corrupted (ENOTEMPTY). If this keeps happening, "
      "delete the npx cache directory (~/.npm/_npx) and reset the agent.";
  struct Case {
    const char* name;
    Lines lines;
    bool explained;
  } cases[] = {
      {"one line", {kEnotempty}, true},
      {"on different lines", {"npm ERR! code ENOTEMPTY", "npm ERR! path /h/.npm/_npx"}, true},
      {"no entry name needed", {"ENOTEMPTY in _npx"}, true},
      {"only ENOTEMPTY", {"npm ERR! code ENOTEMPTY"}, false},
      {"only _npx", {"/h/.npm/_npx/abc"}, false},
      {"a word split over two lines", {"ENOT", "EMPTY _npx"}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    auto got = distill_local_failure(c.lines);
    EXPECT_EQ(got.has_value(), c.explained) << c.name;
    // The EXPECT above does not stop the test, so the text is compared only when there is one to
    // dereference.
    if (got) {
      EXPECT_EQ(*got, explanation) << c.name;
    }
  }
}

// In the first case the blank line and the pointer go, which leaves a, b, c and d, and a count of
// 3 starts at b. The case with the pointer last shows that lines are dropped before they are
// counted, since counting first would leave nothing of the one line asked for.
TEST(StderrText, TheTailKeepsTheLastLinesWorthShowing) {
  const std::string pointer = "npm ERR! A complete log of this run can be found in: /h/.npm/_logs/x.log";
  struct Case {
    const char* name;
    Lines lines;
    std::size_t count;
    std::optional<std::string> tail;
  } cases[] = {
      {"blank and npm's pointer dropped", {"a", "   ", pointer, "b", "c", "d"}, 3, "b\nc\nd"},
      {"fewer lines than asked", {"only"}, 3, "only"},
      {"blanks trimmed off", {"  x\t", "\ty  ", " z\r"}, 3, "x\ny\nz"},
      {"pointer as the last line", {"a", "b", pointer}, 1, "b"},
      {"Unicode blanks trimmed", {"\u00a0wide\u3000"}, 3, "wide"},
      {"only blanks", {"", "  ", "\t\r"}, 3, std::nullopt},
      {"only npm's pointer", {pointer}, 3, std::nullopt},
      {"no lines", {}, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stderr_tail_for_display(c.lines, c.count), c.tail) << c.name;
  }
}

}  // namespace
}  // namespace core::tessarine
