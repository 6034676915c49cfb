/*
 * Reads a YAML file by columns instead of parsing it. The text is split into views, each line is
 * classed by its indentation and first character, and blocks are found by scanning forward until a
 * content line is no deeper than the block's key. The section, packages and source searches all
 * rest on the same few line tests, so a change to indentation or key extraction moves each of
 * them. Results are line indexes, valid only for the line list they were computed from.
 */
#include "core/packages/extension_edit/lines.hpp"

#include <algorithm>

#include "core/foundation/base/text.hpp"

namespace core::extension_edit {

namespace {

bool is_ascii_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The ASCII bytes of Unicode's White_Space: tab to carriage return, space.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Unicode trimming with a quick way over the ASCII bytes that most lines are.
std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_ascii_space(s[i])) ++i;
  s.remove_prefix(i);
  // Once ASCII space is gone, only a non-ASCII first byte can begin further white space, so the
  // slower Unicode trim is called for that case alone.
  return !s.empty() && !is_ascii(s.front()) ? text::trim_start_white_space(s) : s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return !s.empty() && !is_ascii(s.back()) ? text::trim_end_white_space(s) : s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

}  // namespace

std::string_view strip_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  // Line feeds plus one is an upper bound: "a\nb" fills both slots, while "a\n" uses one of two.
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    // Without lf > start, a line feed at offset 0 would index before the text. "a\r\n" has lf 2
    // and content end 1, giving "a".
    const std::size_t content_end = lf > start && text[lf - 1] == '\r' ? lf - 1 : lf;
    out.push_back(text.substr(start, content_end - start));
    // After a final line feed this equals text.size(), so the loop stops without adding an empty
    // line.
    start = lf + 1;
  }
  return out;
}

std::string_view line_ending(std::string_view whole, std::string_view line) {
  // Pointer arithmetic finds the offset, so the line must be a view into this very buffer; an
  // equal string stored elsewhere will not do.
  const auto end = static_cast<std::size_t>(line.data() + line.size() - whole.data());
  const auto rest = whole.substr(end);
  if (rest.starts_with("\r\n")) return rest.substr(0, 2);
  if (rest.starts_with('\n')) return rest.substr(0, 1);
  return {};
}

std::size_t indentation(std::string_view line) { return line.size() - trim_start(line).size(); }

// A line that is not empty after its leading white space is not empty after
// trimming both ends either.
bool is_blank(std::string_view line) { return trim_start(line).empty(); }

bool is_comment(std::string_view line) { return trim_start(line).starts_with('#'); }

bool is_content(std::string_view line) {
  const auto t = trim_start(line);
  return !t.empty() && t.front() != '#';
}

std::string_view strip_comment(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '#' && (i == 0 || is_ascii_white(text[i - 1]))) return text.substr(0, i);
  }
  return text;
}

std::optional<std::string_view> extract_yaml_key(std::string_view line) {
  const auto t = trim_start(line);
  if (t.empty() || t.front() == '-' || t.front() == '#') return std::nullopt;
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The order of the two strips matters: "'odd'" in double quotes outside and single inside
  // becomes odd, but with single quotes outside the inner double quotes stay.
  return strip_char(strip_char(trim(t.substr(0, colon)), '"'), '\'');
}

std::optional<std::string_view> inline_value(std::string_view line) {
  const auto t = trim_start(line);
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto value = trim(strip_comment(t.substr(colon + 1)));
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::size_t> find_top_level_key(LineSpan lines, std::string_view key) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = lines[i];
    // The size test comes before line[key.size()] and keeps that index in range. The colon test
    // keeps "sdkx:" from matching "sdk".
    if (indentation(line) == 0 && line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':')
      return i;
  }
  return std::nullopt;
}

std::size_t block_end(LineSpan lines, std::size_t entry, std::size_t entry_indent) {
  for (std::size_t j = entry + 1; j < lines.size(); ++j) {
    if (is_content(lines[j]) && indentation(lines[j]) <= entry_indent) return j;
  }
  return lines.size();
}

std::vector<Entry> section_entries(LineSpan lines, std::size_t top) {
  std::vector<Entry> out;
  const std::size_t top_indent = indentation(lines[top]);
  const std::size_t child = top_indent + 2;
  std::size_t j = top + 1;
  while (j < lines.size()) {
    const auto line = lines[j];
    if (!is_content(line)) {
      ++j;
      continue;
    }
    const std::size_t ind = indentation(line);
    if (ind <= top_indent) break;
    // A list item or a keyless line at the child column is no entry; it falls through to the
    // single step below.
    if (ind == child && extract_yaml_key(line)) {
      const std::size_t end = block_end(lines, j, child);
      out.push_back({j, end});
      // The end is at least j + 1, so the loop always advances, and nested keys are never tested
      // as entries.
      j = end;
      continue;
    }
    ++j;
  }
  return out;
}

std::optional<Entry> find_entry(LineSpan lines, std::size_t top, std::string_view name) {
  for (const Entry& entry : section_entries(lines, top)) {
    // With duplicate names the first entry wins.
    if (extract_yaml_key(lines[entry.line]) == name) return entry;
  }
  return std::nullopt;
}

std::optional<PackagesBlock> find_packages_block(LineSpan lines, std::size_t entry, std::size_t end,
                                                 std::size_t entry_indent) {
  const std::size_t key_indent = entry_indent + 2;
  std::optional<std::size_t> found;
  for (std::size_t j = entry + 1; j < end && j < lines.size(); ++j) {
    if (is_content(lines[j]) && indentation(lines[j]) == key_indent && extract_yaml_key(lines[j]) == "packages") {
      found = j;
      break;
    }
  }
  if (!found) return std::nullopt;
  const std::size_t p = *found;

  // Stays at the end of the entry's block when no sibling key follows the packages line.
  std::size_t c_end = end;
  std::optional<std::size_t> first_child_indent;
  for (std::size_t j = p + 1; j < end; ++j) {
    if (!is_content(lines[j])) continue;
    const std::size_t ind = indentation(lines[j]);
    if (ind <= key_indent) {
      c_end = j;
      break;
    }
    // Only the first child sets the indentation; later children may sit deeper without changing
    // it.
    if (!first_child_indent) first_child_indent = ind;
  }
  // Walks back so that an insertion at children_end lands right after the last child, not below
  // blank lines or a comment that belongs to the next sibling. Stopping at p + 1 makes an empty
  // block end where its children would begin.
  while (c_end > p + 1) {
    const auto prev = lines[c_end - 1];
    if (is_blank(prev) || (is_comment(prev) && indentation(prev) <= key_indent)) {
      --c_end;
    } else {
      break;
    }
  }
  // Without a child the items go two columns below the packages key: an entry at column 2 gives
  // key column 4 and six spaces for items.
  return PackagesBlock{std::string(first_child_indent.value_or(entry_indent + 4), ' '), p, p + 1, c_end};
}

bool has_source_block(LineSpan lines, std::size_t entry, std::size_t end, std::size_t entry_indent) {
  for (std::size_t j = entry + 1; j < end && j < lines.size(); ++j) {
    if (is_content(lines[j]) && indentation(lines[j]) == entry_indent + 2 && extract_yaml_key(lines[j]) == "source")
      return true;
  }
  return false;
}

}  // namespace core::extension_edit
