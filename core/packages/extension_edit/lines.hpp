// The line view of a project's `lunaric.yaml` that the package edit and the
// add-target listings share: the file split into lines (views into the text,
// endings left out), the classes of a line, its key and inline value, and
// the blocks found by indentation. No YAML parser is involved: a block is the
// lines indented deeper than its key, and a child sits exactly two columns
// deeper than its parent.
//
//   auto lines = split_lines(text);
//   auto top = find_top_level_key(lines, "extensions");   // index of `extensions:`
//   auto block = find_packages_block(lines, entry, end, indentation(lines[entry]));
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::extension_edit {

// The text as lines, each without its ending. A line ends at a line feed; a
// carriage return directly before it belongs to the ending. A line feed at
// the very end starts no extra line; the empty text has no lines. The views
// point into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text);

// The ending of `line`, a view from split_lines(whole): "\n", "\r\n", or
// "" for a last line without one.
std::string_view line_ending(std::string_view whole, std::string_view line);

using LineSpan = std::span<const std::string_view>;

// Bytes of leading Unicode white space (a space or a tab counts one).
std::size_t indentation(std::string_view line);

// Empty after trimming white space at both ends.
bool is_blank(std::string_view line);

// The trimmed text begins with "#".
bool is_comment(std::string_view line);

// Neither blank nor a comment.
bool is_content(std::string_view line);

// The text before the first "#" that starts it or follows an ASCII white-space
// byte (space, tab, line feed, form feed, carriage return); all of it without
// one.
std::string_view strip_comment(std::string_view text);

// `s` without every leading and trailing `c`.
std::string_view strip_char(std::string_view s, char c);

// The key of a line: none for a blank line, a list item ("-") or a comment,
// or a line without ":"; else the text before the first ":", trimmed, then
// stripped of every leading and trailing double quote, then of every leading
// and trailing single quote. May be empty.
std::optional<std::string_view> extract_yaml_key(std::string_view line);

// What follows the first ":" of the line, comment stripped and trimmed; none
// when there is no ":" or nothing is left.
std::optional<std::string_view> inline_value(std::string_view line);

// The first line of indentation 0 that begins with `key` directly followed
// by ":".
std::optional<std::size_t> find_top_level_key(LineSpan lines, std::string_view key);

// The end of the block of the line at `entry` (indentation `entry_indent`):
// the first content line after it indented at most `entry_indent`, or the
// number of lines. Blank and comment lines never end a block.
std::size_t block_end(LineSpan lines, std::size_t entry, std::size_t entry_indent);

// An entry of a section: its line and the end of its block.
struct Entry {
  std::size_t line = 0;
  std::size_t end = 0;
};

// The entries of the section whose key line is `top`, in file order: content
// lines exactly two columns deeper than `top` that have a key. A content line
// no deeper than `top` ends the section; each entry's block is stepped over
// whole; other lines one by one.
std::vector<Entry> section_entries(LineSpan lines, std::size_t top);

// The first of section_entries() whose key is `name`.
std::optional<Entry> find_entry(LineSpan lines, std::size_t top, std::string_view name);

// A `packages:` child of an entry.
struct PackagesBlock {
  std::string item_indent;  // spaces: the first child's indentation, or the entry's + 4
  std::size_t line = 0;     // the `packages:` line
  std::size_t first_child = 0;
  std::size_t children_end = 0;  // trailing blank lines and shallow comments left out
};

// The first content line between `entry` and `end` exactly two columns deeper
// than `entry_indent` whose key is "packages", with its children.
std::optional<PackagesBlock> find_packages_block(LineSpan lines, std::size_t entry, std::size_t end,
                                                 std::size_t entry_indent);

// Whether the entry has a child keyed "source" (two columns deeper).
bool has_source_block(LineSpan lines, std::size_t entry, std::size_t end, std::size_t entry_indent);

}  // namespace core::extension_edit
