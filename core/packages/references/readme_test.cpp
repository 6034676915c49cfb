/*
 * Pins the README parser with tables of inputs and exact results: first whole texts through
 * parse_readme, then the front matter split, the two text cleaners and the line splitter called
 * directly. The table loops use EXPECT checks that print the row's label or input, so one wrong
 * row does not hide the rows after it. The last test feeds very long runs of markers and checks
 * that parsing ends with the expected description. No state is shared between the tests.
 */
#include "core/packages/references/readme.hpp"

#include <gtest/gtest.h>

#include <string>

namespace core::references {
namespace {

using Strings = std::vector<std::string>;
using Opt = std::optional<std::string>;

// A README as a whole: what the sheet shows of it.
TEST(ParseReadme, ReadsTitleDescriptionBulletsAndFrontMatter) {
  struct Case {
    const char* what;
    std::string text;
    // Filled in the order title, description, bullets, language, topics. std::nullopt means that
    // the part was not found, while "" means that it was found and is empty: the text "# \nd\n"
    // expects the title "", and a text without a title line expects std::nullopt.
    Parsed want;
  } cases[] = {
      {"a typical README",
       "---\nlanguage: c\ntopics: [embedded, linux]\n---\n"
       "# Blinky\n\n[![CI](https://ci/badge.svg)](https://ci)\n\n"
       "A *minimal* LED blinker\nfor the `gpio` API.\n\n- Toggles **one** pin\n\n* Uses [libgpiod](https://x)\n\n## Build\nmake\n",
       {"Blinky", "A minimal LED blinker for the gpio API.", {"Toggles one pin", "Uses libgpiod"}, "c",
        {"embedded", "linux"}}},
      {"empty text", "", {}},
      {"CR LF endings read as LF",
       "---\r\nlanguage: shell\r\n---\r\n# T\r\n\r\nOne\r\ntwo\r\n\r\n- b\r\n",
       {"T", "One two", {"b"}, "shell", {}}},
      {"no title line: the first paragraph still describes", "Just text\nhere\n\n- x\n",
       {std::nullopt, "Just text here", {"x"}, std::nullopt, {}}},
      {"'##' and '#word' are no title; the heading joins the paragraph", "## Sub\n#tag\ntext\n",
       {std::nullopt, "## Sub #tag text", {}, std::nullopt, {}}},
      {"a later '# ' line stays in the body", "# One\n# Two\n",
       {"One", "# Two", {}, std::nullopt, {}}},
      {"an indented title line", "   #  Spaced title  \nd\n", {"Spaced title", "d", {}, std::nullopt, {}}},
      {"title from an HTML-wrapped heading", "# <span class=\"x\">Hello World</span>\n",
       {"Hello World", std::nullopt, {}, std::nullopt, {}}},
      {"title from a link", "# [Docs](https://example.com) site\n", {"Docs site", std::nullopt, {}, std::nullopt, {}}},
      {"an empty title is still a title", "# \nd\n", {"", "d", {}, std::nullopt, {}}},
      {"badges before the paragraph are skipped",
       "# T\n![logo](l.png)\n[![b](x)](y)\n<!-- note -->\nReal text\n",
       {"T", "Real text", {}, std::nullopt, {}}},
      {"a badge after the paragraph ends the scan", "Para\n\n![x](y)\n- not a bullet\n",
       {std::nullopt, "Para", {}, std::nullopt, {}}},
      {"a badge line inside the paragraph ends nothing: it is skipped", "Para\n![x](y)\nmore\n",
       {std::nullopt, "Para more", {}, std::nullopt, {}}},
      {"'+ ' items past a blank line end the scan", "Para\n\n+ plus\n- dash\n",
       {std::nullopt, "Para", {}, std::nullopt, {}}},
      {"numbered items inside the paragraph are description lines", "Para\n1. one\n",
       {std::nullopt, "Para 1. one", {}, std::nullopt, {}}},
      {"numbered items past a blank line end the scan", "Para\n\n1. one\n- two\n",
       {std::nullopt, "Para", {}, std::nullopt, {}}},
      {"a one-character line inside the paragraph is taken", "Para\n-\nmore\n",
       {std::nullopt, "Para - more", {}, std::nullopt, {}}},
      {"a one-character line after the paragraph ends the scan", "Para\n\n*\n- b\n",
       {std::nullopt, "Para", {}, std::nullopt, {}}},
      {"a one-character line after a bullet ends the scan", "Para\n- a\nx\n- b\n",
       {std::nullopt, "Para", {"a"}, std::nullopt, {}}},
      {"blank lines between bullets are allowed; text after them ends it", "P\n- a\n\n\n- b\n\nafter\n- c\n",
       {std::nullopt, "P", {"a", "b"}, std::nullopt, {}}},
      {"bullets that clean to nothing are dropped", "P\n- <b></b>\n- **\n- ok\n",
       {std::nullopt, "P", {"ok"}, std::nullopt, {}}},
      {"a list before any paragraph gives bullets; the next text ends the scan", "- a\n- b\nText\n",
       {std::nullopt, std::nullopt, {"a", "b"}, std::nullopt, {}}},
      {"HTML-only lines before a blank line make an empty description",
       "<p align=\"center\">\n<img src=\"logo.png\">\n</p>\n\nThe real paragraph\n",
       {std::nullopt, "  ", {}, std::nullopt, {}}},
      {"an unclosed '---' is no front matter: it is a description line", "---\nlanguage: c\n",
       {std::nullopt, "--- language: c", {}, std::nullopt, {}}},
      {"a single '---' line is no front matter", "---", {std::nullopt, "---", {}, std::nullopt, {}}},
      {"front matter closing on the last line leaves an empty body", "---\nlanguage: go\n---", {std::nullopt, std::nullopt, {}, "go", {}}},
      {"the first closing line ends the front matter", "---\na: b\n---\n---\nText\n",
       {std::nullopt, "--- Text", {}, std::nullopt, {}}},
  };
  for (const auto& c : cases) {
    const Parsed got = parse_readme(c.text);
    EXPECT_EQ(got.title, c.want.title) << c.what;
    // Lines of the paragraph are joined by one space, even if a line cleans to nothing, and the
    // joined text is not trimmed. The three HTML-only lines give "", "" and "", so that row
    // expects exactly two spaces. Skipped badge lines add no space: "Para", a badge and "more"
    // give "Para more".
    EXPECT_EQ(got.description, c.want.description) << c.what;
    // The bullet text is cleaned before the test for emptiness, so '- <b></b>' and '- **' both
    // vanish and that row expects just "ok".
    EXPECT_EQ(got.bullets, c.want.bullets) << c.what;
    EXPECT_EQ(got.language, c.want.language) << c.what;
    EXPECT_EQ(got.topics, c.want.topics) << c.what;
  }
}

// Covers which key a '- item' line belongs to. In "topics:, - a, other: x, - ignored, topics:, -
// b" the bare key opens a list, the valued key closes it so that "ignored" is lost, and the second
// bare key goes on with the same list, giving a and b. A valued line such as "topics: c" replaces
// the list instead.
TEST(ParseReadme, ReadsLanguageAndTopicsFromTheFrontMatter) {
  struct Case {
    const char* what;
    std::string front;  // the lines between the delimiters
    // The first value of the key: `[c, shell]` gives "c", and `[]` has no first value, hence
    // std::nullopt.
    Opt language;
    // Empty entries depend on the notation: a bracketed list drops empty pieces, but an item line
    // of a dash and a space is kept as "", so "a", "", "b" has three topics.
    Strings topics;
  } cases[] = {
      {"a bare value", "language: shell", "shell", {}},
      {"a quoted value", "language: \"shell\"", "shell", {}},
      {"quotes of any mix", "language: '\"shell'\"", "shell", {}},
      {"a bracketed list gives its first item", "language: [c, shell]", "c", {}},
      {"an empty list gives no language", "language: []", std::nullopt, {}},
      {"an empty key then items", "language:\n  - rust\n  - c", "rust", {}},
      {"a bracketed topics list, empty pieces dropped", "topics: [embedded, \"linux\", ]", std::nullopt,
       {"embedded", "linux"}},
      {"topics as item lines", "topics:\n- embedded\n- linux", std::nullopt, {"embedded", "linux"}},
      {"an item of a dash and a space adds an empty topic", "topics:\n- a\n- \n- 'b'", std::nullopt, {"a", "", "b"}},
      {"a key with a value clears the current list key", "topics:\n- a\nother: x\n- ignored\ntopics:\n- b",
       std::nullopt, {"a", "b"}},
      {"a later bare key line extends the list", "topics:\n- a\nx:\ntopics:\n- b", std::nullopt, {"a", "b"}},
      {"a later valued line replaces the list", "topics:\n- a\ntopics: c", std::nullopt, {"c"}},
      {"items with no list key are ignored", "- stray\ntopics: [x]", std::nullopt, {"x"}},
      {"a line without a colon keeps the list key", "topics:\nnoise\n- a", std::nullopt, {"a"}},
      {"keys are not nested: an indented key counts", "meta:\n  topics: [deep]", std::nullopt, {"deep"}},
      {"a quoted key is another key", "\"topics\": [q]", std::nullopt, {}},
      {"the key is the text before the first colon", "language: c: d", "c: d", {}},
      {"no key given", "title: x", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const Parsed got = parse_readme("---\n" + c.front + "\n---\n# T\n");
    EXPECT_EQ(got.language, c.language) << c.what;
    EXPECT_EQ(got.topics, c.topics) << c.what;
    // The title stands behind the closing delimiter, so this shows for each row that its lines did
    // not disturb where the body starts.
    EXPECT_EQ(got.title, Opt("T")) << c.what;
  }
}

TEST(StripFrontMatter, SplitsTheMapFromTheBody) {
  struct Case {
    const char* what;
    std::string text;
    // A key maps to a list even when it has one value: `a: 1` is stored as {"1"}, the same shape
    // that an item line gives.
    std::map<std::string, Strings> values;
    // Callers cannot count on a final line feed: "# T\n\nx\n" without front matter comes back byte
    // for byte, but behind front matter "x\ny\n" becomes "x\ny". The row with CR LF endings
    // expects "body" with neither character left.
    std::string body;
  } cases[] = {
      {"none: the text unchanged, final line feed kept", "# T\n\nx\n", {}, "# T\n\nx\n"},
      {"the body loses its final line feed", "---\na: 1\n---\nx\ny\n", {{"a", {"1"}}}, "x\ny"},
      {"delimiters with white space around them", " --- \r\nk:\r\n - v\r\n\t---\r\nbody\r\n",
       {{"k", {"v"}}}, "body"},
      {"an empty front matter", "---\n---\nb", {}, "b"},
  };
  for (const auto& c : cases) {
    const FrontMatter got = strip_front_matter(c.text);
    EXPECT_EQ(got.values, c.values) << c.what;
    EXPECT_EQ(got.body, c.body) << c.what;
  }
}

// Runs both cleaners on the same input rather than one after the other, so a row shows what each
// leaves alone: strip_html keeps the markers, and strip_inline_markdown keeps the tags.
TEST(CleanText, StripsTagsThenInlineMarkers) {
  struct Case {
    const char* in;
    // A '>' outside a tag is removed too, which leaves the two spaces in "bold text  more". A '<'
    // that is never closed takes the rest of the text with it, so "open <never closed" gives
    // "open".
    std::string html;      // strip_html
    // A link gives its label as it stands, so the stars in "[the *docs*](...)" survive although
    // stars outside a link are removed. Without a closing ')' the brackets still go but the '('
    // stays: "[label](unclosed" gives "label(unclosed". A '[' that has no ']' is plain text.
    std::string markdown;  // strip_inline_markdown
  } cases[] = {
      {"  <b>bold</b> text > more ", "bold text  more", "<b>bold</b> text > more"},
      {"open <never closed", "open", "open <never closed"},
      {"**strong** _em_ `code`", "**strong** _em_ `code`", "strong em code"},
      {"see [the *docs*](http://x/a_b) now", "see [the *docs*](http://x/a_b) now", "see the *docs* now"},
      {"[label] (not a link)", "[label] (not a link)", "label (not a link)"},
      {"[label](unclosed", "[label](unclosed", "label(unclosed"},
      {"a [ b", "a [ b", "a [ b"},
      {"![alt](img.png) # kept!", "![alt](img.png) # kept!", "!alt # kept!"},
      {"[a][b]", "[a][b]", "ab"},
      {"\xc2\xa0 caf\xc3\xa9 \xe2\x80\x83", "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_html(c.in), c.html) << c.in;
    EXPECT_EQ(strip_inline_markdown(c.in), c.markdown) << c.in;
  }
}

TEST(ReadmeLines, DropsTheFinalLineFeedAndCarriageReturnsBeforeLineFeeds) {
  struct Case {
    const char* in;
    // The expected views point at string literals, so they stay valid for the whole test.
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a\rb\r"}},
      {"\n", {""}},
  };
  // The empty text has no lines, while a lone line feed has one empty line. A carriage return
  // counts as part of the line ending just when a line feed follows it, so "a\rb\r" is a single
  // line that keeps both.
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.in), c.lines) << c.in;
}

// Outside input must never hang or crash the parser: long runs of markers.
TEST(ParseReadme, HandlesLargeDegenerateInputs) {
  const std::string brackets(200000, '[');
  const std::string tags(200000, '<');
  // Begins like front matter, but the long run of dashes is not a closing delimiter, and without a
  // space after the first dash it is no bullet either.
  const std::string dashes = std::string("---\n") + std::string(100000, '-') + "\n";
  std::string links;
  // Each unit has an empty label and a '(' that is never closed. A search for ')' that ran to the
  // end of the text from every '(' would take quadratic time on this input.
  for (int i = 0; i < 100000; ++i) links += "[](";
  for (const std::string& text : {brackets, tags, dashes, links, std::string(100000, '\n')}) {
    const Parsed p = parse_readme(text);
    EXPECT_TRUE(p.bullets.empty());
  }
  // None of the brackets has a partner, so all 200000 stay in the description.
  EXPECT_EQ(parse_readme(brackets).description, brackets);
  // The first '<' swallows the whole line. The line still counts as a paragraph, so the
  // description is "" and not std::nullopt.
  EXPECT_EQ(parse_readme(tags).description, "");
  // From each "[](" the empty label's brackets go and the '(' stays, so 100000 units leave 100000
  // characters.
  EXPECT_EQ(parse_readme(links).description, std::string(100000, '('));
}

}  // namespace
}  // namespace core::references
