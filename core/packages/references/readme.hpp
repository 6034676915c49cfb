// What the new-project sheet shows of a reference project, read from the
// README.md at the top of its folder: a title, a one-paragraph description,
// the bullet points after it, and the language and topics of its front
// matter. A pure function of the text, line by line with a few fixed
// markers (no Markdown library); it never fails: text it cannot use gives
// empty fields.
//
//   references::Parsed p = references::parse_readme(text);
//   p.title;        // the first "# " heading, cleaned
//   p.description;  // the first paragraph's lines, cleaned, joined by one space
//   p.bullets;      // the "- " / "* " items right after it, cleaned, empty ones dropped
//   p.language;     // the first value of the front matter's "language"
//   p.topics;       // every value of the front matter's "topics"
//
// Lines are split at each line feed, a carriage return right before it
// dropped with it; a final line feed starts no extra line. Trimming removes
// Unicode white space. Every kept text is cleaned by strip_html, then
// strip_inline_markdown.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::references {

struct Parsed {
  std::optional<std::string> title = std::nullopt;
  std::optional<std::string> description = std::nullopt;
  std::vector<std::string> bullets = {};
  std::optional<std::string> language = std::nullopt;
  std::vector<std::string> topics = {};

  bool operator==(const Parsed&) const = default;
};

struct FrontMatter {
  // Every key of the front matter with its values; only "language" and
  // "topics" are read.
  std::map<std::string, std::vector<std::string>> values;
  // The text after the closing "---" line, lines joined with a line feed
  // and no final one; the whole text unchanged when there is no front matter.
  std::string body;
};

// The text's lines as described above.
std::vector<std::string_view> split_lines(std::string_view text);

// A front matter is there when the first line trimmed is "---" and a later
// line trimmed is "---" (the first such line closes it). Inside it: "key:"
// opens a list that the following "- item" lines extend; "key: [a, 'b']"
// and "key: value" set the key's list (quotes around items and values
// dropped); other lines are ignored.
FrontMatter strip_front_matter(std::string_view text);

// The text without its tags: from each "<" up to and including the next ">"
// (all the rest when none comes) is dropped, and so is a ">" outside a tag;
// then trimmed.
std::string strip_html(std::string_view text);

// The text without "*", "_" and backticks; "[text](target)" and "[text]"
// become text (markers inside the brackets kept); a "[" that no "]" follows
// stays. Then trimmed.
std::string strip_inline_markdown(std::string_view text);

Parsed parse_readme(std::string_view text);

}  // namespace core::references
