/*
 * Pins the line rules with small texts whose expected values are line indexes counted from zero.
 * The tests go from splitting and single-line classes up to section entries and child blocks, and
 * the later ones build their input with the splitter checked first. Many cases sit on a boundary,
 * such as a column too deep, a missing space before a hash or a repeated key.
 */
#include "core/packages/extension_edit/lines.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::extension_edit {
namespace {

using Opt = std::optional<std::string_view>;

TEST(LinesTest, SplitKeepsEachLinesEndingAndAddsNoLineForAFinalLineFeed) {
  struct Case {
    const char* name;
    std::string_view text;
    std::vector<std::string_view> lines;
    std::vector<std::string_view> endings;
  } cases[] = {
      {"empty", "", {}, {}},
      {"one terminated", "a\n", {"a"}, {"\n"}},
      {"unterminated last", "a\nb", {"a", "b"}, {"\n", ""}},
      {"cr lf", "a\r\nb\r\n", {"a", "b"}, {"\r\n", "\r\n"}},
      {"mixed", "a\r\nb\nc", {"a", "b", "c"}, {"\r\n", "\n", ""}},
      {"lone cr stays in the line", "a\rb\n\r", {"a\rb", "\r"}, {"\n", ""}},
      {"empty lines", "\n\n", {"", ""}, {"\n", "\n"}},
  };
  for (const auto& c : cases) {
    const auto lines = split_lines(c.text);
    EXPECT_EQ(lines, c.lines) << c.name;
    std::vector<std::string_view> endings;
    // Endings are looked up from the views the splitter returned, because the lookup depends on
    // their position in c.text; the expected literals could not be used here.
    for (const auto line : lines) endings.push_back(line_ending(c.text, line));
    EXPECT_EQ(endings, c.endings) << c.name;
  }
}

// Runs four functions over the same line to show where they differ. For "  # note: x" the key is
// refused because of the hash, yet the inline value is "x", since that function does not test for
// comments; callers must class the line first.
TEST(LinesTest, KeysValuesAndClassesOfALine) {
  struct Case {
    std::string_view line;
    Opt key;
    Opt value;
    std::size_t indent;
    bool content;
  } cases[] = {
      {"sdk:", "sdk", std::nullopt, 0, true},
      {"  packages: [a, b] # pinned", "packages", "[a, b]", 2, true},
      {"  packages:   ", "packages", std::nullopt, 2, true},
      {"  packages: # none yet", "packages", std::nullopt, 2, true},
      {"    \"curl\": \"1.0\"", "curl", "\"1.0\"", 4, true},
      {"    'curl': x", "curl", "x", 4, true},
      {"    \"'odd'\": x", "odd", "x", 4, true},
      {"\tkey : v#not a comment", "key", "v#not a comment", 1, true},
      {"  - sysext", std::nullopt, std::nullopt, 2, true},
      {"  # note: x", std::nullopt, "x", 2, false},
      {"   ", std::nullopt, std::nullopt, 3, false},
      {"plain", std::nullopt, std::nullopt, 0, true},
      {": v", "", "v", 0, true},
      {"\xe3\x80\x80k: v", "k", "v", 3, true},  // U+3000 counts its three bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_yaml_key(c.line), c.key) << c.line;
    EXPECT_EQ(inline_value(c.line), c.value) << c.line;
    EXPECT_EQ(indentation(c.line), c.indent) << c.line;
    EXPECT_EQ(is_content(c.line), c.content) << c.line;
  }
}

// In "a#b # c" the first hash follows a letter and is kept, and the second follows a space and
// cuts, leaving "a#b " with its trailing space.
TEST(LinesTest, CommentStrippingNeedsAStartOrAnAsciiSpaceBeforeTheHash) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"# all", ""},   {"a # b", "a "},  {"a\t# b", "a\t"}, {"a#b # c", "a#b "},
      {"a\v# b", "a\v# b"},  // a vertical tab is not one of them
      {"none", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_comment(c.in), c.out) << c.in;
}

TEST(LinesTest, TopLevelKeyNeedsColumnZeroAndTheColonRightAfterTheKey) {
  const std::vector<std::string_view> lines = {"sdkx:", "sdk :", "  sdk:", "# sdk:", "sdk: {a: 1}", "sdk:"};
  // Indexes 0 to 3 fail on a longer key, a space before the colon, indentation and a leading hash.
  // Index 4 matches despite its inline value and wins over the plain key at 5.
  EXPECT_EQ(find_top_level_key(lines, "sdk"), 4u);
  EXPECT_EQ(find_top_level_key(lines, "sdkx"), 0u);
  EXPECT_EQ(find_top_level_key(lines, "runtimes"), std::nullopt);
}

TEST(LinesTest, SectionEntriesStepOverEachBlockAndStopAtTheNextSection) {
  const auto l = split_lines(
      "runtimes:\n"
      "  base:\n"
      "    sub:\n"
      "  # a comment\n"
      "\n"
      "  - stray\n"
      "   odd:\n"
      "  \"quoted\":\n"
      "    inner:\n"
      "      deep: 1\n"
      "  base:\n"
      "sdk:\n"
      "  later:\n");
  std::vector<std::pair<std::size_t, std::size_t>> got;
  for (const auto& e : section_entries(l, 0)) got.emplace_back(e.line, e.end);
  const std::vector<std::pair<std::size_t, std::size_t>> want = {{1, 5}, {7, 10}, {10, 11}};
  EXPECT_EQ(got, want);
}

TEST(LinesTest, PackagesBlockChildrenAndItsTrimmedTail) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<PackagesBlock> block;  // entry at line 0, indentation 0
  } cases[] = {
      {"none", "sdk:\n  other: 1\n    packages:\n", std::nullopt},
      {"children then a shallow comment",
       "sdk:\n  packages:\n    gcc: \"1\"\n  # pinned\nruntimes:\n",
       PackagesBlock{"    ", 1, 2, 3}},
      {"a deeper comment stays, blank lines go",
       "sdk:\n  packages:\n      gcc: \"1\"\n      # deeper\n\n\n  other: 1\n",
       PackagesBlock{"      ", 1, 2, 4}},
      {"empty block", "sdk:\n  packages: # later\n\n  other: 1\n", PackagesBlock{"    ", 1, 2, 2}},
      {"block at the end", "sdk:\n  packages:\n    a: \"1\"\n", PackagesBlock{"    ", 1, 2, 3}},
      {"first of two", "sdk:\n  packages:\n   a: 1\n  packages:\n    b: 1\n", PackagesBlock{"   ", 1, 2, 3}},
  };
  for (const auto& c : cases) {
    const auto l = split_lines(c.text);
    const auto got = find_packages_block(l, 0, block_end(l, 0, 0), 0);
    ASSERT_EQ(got.has_value(), c.block.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->item_indent, c.block->item_indent) << c.name;
    EXPECT_EQ(got->line, c.block->line) << c.name;
    EXPECT_EQ(got->first_child, c.block->first_child) << c.name;
    EXPECT_EQ(got->children_end, c.block->children_end) << c.name;
  }
}

TEST(LinesTest, SourceBlockIsAChildTwoColumnsDeeper) {
  const auto l = split_lines("a:\n  x:\n    source: deep\n  # source: c\nb:\n  source:\n");
  // The first entry holds a source key at column 4 and a commented one at column 2; neither is a
  // content line at exactly column 2.
  EXPECT_FALSE(has_source_block(l, 0, 4, 0));
  EXPECT_TRUE(has_source_block(l, 4, 6, 0));
}

}  // namespace
}  // namespace core::extension_edit
