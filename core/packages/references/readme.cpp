/*
 * Turns README text into the fields of a Parsed value in successive passes. parse_readme first
 * splits off the front matter, whose key lists supply language and topics, then takes the title
 * line out of the body, and last scans what remains for one paragraph and its bullets. The line
 * splitter and trimming helpers hand out views into their input, so a string has to outlive the
 * lines cut from it; text becomes owned when it is cleaned or stored.
 */
#include "core/packages/references/readme.hpp"

#include <utility>

#include "core/foundation/base/text.hpp"

namespace core::references {

namespace {

using text::trim_start_white_space;
using text::trim_white_space;

// Quotes are stripped from each end independently and need not match: both "'a'" and 'a come out
// as a.
std::string_view strip_quotes(std::string_view s) {
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return s;
}

std::string join(const std::vector<std::string_view>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// One front-matter line, with the key whose list "- " items extend.
void read_front_matter_line(std::string_view line, std::map<std::string, std::vector<std::string>>& values,
                            std::optional<std::string>& list_key) {
  // The item test comes before the colon search, so "- a: b" is a list item and not a key. With no
  // open list the item is dropped.
  const std::string_view item = trim_start_white_space(line);
  if (item.starts_with("- ")) {
    if (list_key) values[*list_key].emplace_back(strip_quotes(trim_white_space(item.substr(2))));
    return;
  }
  // Only the first colon separates, so "time: 10:30" gives the key time and the value 10:30.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string key(trim_white_space(line.substr(0, colon)));
  const std::string_view value = trim_white_space(line.substr(colon + 1));
  if (value.empty()) {
    // try_emplace keeps a list the key already has, so "topics: [a]", then "topics:" and "- b"
    // gives a and b. A key with an inline value replaces its list instead.
    values.try_emplace(key);
    list_key = std::move(key);
    return;
  }
  std::vector<std::string> list;
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
    std::string_view inner = value.substr(1, value.size() - 2);
    // The split at commas comes before quotes are dropped, so a quoted comma still separates. "[a,
    // , 'b']" gives a and b, and "[]" an empty list.
    for (;;) {
      const auto comma = inner.find(',');
      const std::string_view piece = strip_quotes(trim_white_space(inner.substr(0, comma)));
      if (!piece.empty()) list.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      inner.remove_prefix(comma + 1);
    }
  } else {
    list.emplace_back(strip_quotes(value));
  }
  values[key] = std::move(list);
  list_key.reset();
}

std::string clean(std::string_view s) { return strip_inline_markdown(strip_html(s)); }

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

FrontMatter strip_front_matter(std::string_view text) {
  FrontMatter out;
  const auto lines = split_lines(text);
  // Zero can stand for "no closing line" because the search starts at index 1.
  std::size_t close = 0;
  if (lines.size() >= 2 && trim_white_space(lines[0]) == "---") {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (trim_white_space(lines[i]) == "---") {
        close = i;
        break;
      }
    }
  }
  if (close == 0) {
    out.body = std::string(text);
    return out;
  }
  std::optional<std::string> list_key;
  for (std::size_t i = 1; i < close; ++i) read_front_matter_line(lines[i], out.values, list_key);
  // When the closing line is the last one, the range is empty and so is the body.
  out.body = join(std::vector<std::string_view>(lines.begin() + static_cast<std::ptrdiff_t>(close) + 1, lines.end()),
                  "\n");
  return out;
}

std::string strip_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  for (const char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out += c;
    }
  }
  return std::string(trim_white_space(out));
}

std::string strip_inline_markdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Once a search has found no "]" (or ")") after some point, none lies
  // after any later point either: searching again would make long runs of
  // "[" quadratic.
  bool no_more_close = false;
  // Both flags stay valid because i only moves forward.
  bool no_more_paren = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '*' || c == '_' || c == '`') {
      ++i;
      continue;
    }
    if (c == '[' && !no_more_close) {
      const auto close = text.find(']', i + 1);
      if (close != std::string_view::npos) {
        // For "[docs](a/b) now", close is 5, "docs" is appended and i becomes 6; the ")" at 10
        // then moves i to 11, giving "docs now". Without a ")", i stays on the "(" and the target
        // is copied as ordinary text.
        out += text.substr(i + 1, close - i - 1);
        i = close + 1;
        if (i < text.size() && text[i] == '(' && !no_more_paren) {
          const auto paren = text.find(')', i + 1);
          if (paren != std::string_view::npos)
            i = paren + 1;
          else
            no_more_paren = true;
        }
        continue;
      }
      no_more_close = true;
    }
    out += c;
    ++i;
  }
  return std::string(trim_white_space(out));
}

Parsed parse_readme(std::string_view text) {
  Parsed out;
  // The lines collected in rest point into front.body, so front must live until the scan ends.
  FrontMatter front = strip_front_matter(text);
  if (auto it = front.values.find("language"); it != front.values.end() && !it->second.empty())
    out.language = it->second.front();
  if (auto it = front.values.find("topics"); it != front.values.end()) out.topics = it->second;

  // The title line comes out; every other line stays.
  std::vector<std::string_view> rest;
  // Taking the title out first makes the lines around it neighbours: "Intro", "# T", "more" gives
  // the description "Intro more".
  for (const std::string_view line : split_lines(front.body)) {
    const std::string_view start = trim_start_white_space(line);
    if (!out.title && start.starts_with("# ")) {
      out.title = clean(trim_white_space(start.substr(2)));
      continue;
    }
    rest.push_back(line);
  }

  std::vector<std::string> description;
  // Set by a blank line after paragraph text or by any bullet, even one that cleans to nothing.
  // From then on only blank lines and bullets are accepted, and the first other line ends the
  // scan. A bullet before any paragraph therefore leaves description unset.
  bool past_paragraph = false;
  for (const std::string_view raw : rest) {
    const std::string_view line = trim_white_space(raw);
    if (line.empty()) {
      if (!description.empty()) past_paragraph = true;
      continue;
    }
    if (line.starts_with("- ") || line.starts_with("* ")) {
      std::string bullet = clean(line.substr(2));
      if (!bullet.empty()) out.bullets.push_back(std::move(bullet));
      past_paragraph = true;
      continue;
    }
    if (past_paragraph) break;
    // An HTML comment, an image or a linked badge before the paragraph.
    if (line.starts_with("<!--") || line.starts_with("![") || line.starts_with("[![")) continue;
    description.push_back(clean(line));
  }
  if (!description.empty()) out.description = join(description, " ");
  return out;
}

}  // namespace core::references
