/*
 * Turns the text of a project file into ordered JSON in two stages. First the text is cut into
 * lines without blanks and comments, each with its indentation and its number for error messages;
 * then a recursive descent over those lines builds mappings and lists. The recursive functions
 * share one line index by reference and leave it on the first line they did not consume, so the
 * caller goes on from there. Scalars stay texts: `true` and `3` become strings, and only a key
 * without a value becomes null.
 */
#include "project_yaml.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace fake_lunaric {

namespace {

using Json = nlohmann::ordered_json;

struct Line {
  std::size_t indent;
  std::string text;  // without indentation, comment and trailing blanks
  std::size_t number;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The text before a "#" that starts a comment (at the start or after a
// blank, outside quotes).
std::string_view without_comment(std::string_view s) {
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      // A backslash hides the next character only in double quotes. The doubled '' of a
      // single-quoted text needs no case of its own: it closes the quote and opens it again at
      // once.
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#' && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t')) {
      return s.substr(0, i);
    }
  }
  return s;
}

std::vector<Line> lines_of(const std::string& text) {
  std::vector<Line> out;
  std::size_t number = 0;
  std::size_t start = 0;
  // `<=` also visits the empty piece after a final line feed; it has no body and is dropped below.
  // Dropped lines still count in `number`, so errors name the line as an editor shows it.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view raw(text.data() + start, end - start);
    ++number;
    start = end + 1;
    std::size_t indent = 0;
    while (indent < raw.size() && raw[indent] == ' ') ++indent;
    std::string_view body = trim(without_comment(raw.substr(indent)));
    if (!body.empty()) out.push_back({indent, std::string(body), number});
  }
  return out;
}

// A scalar: "double" (with \" and \\), 'single' ('' for '), or plain text.
std::string scalar_text(std::string_view s) {
  s = trim(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
      // The character after a backslash is taken as it is, so "a\"b" gives a"b. The bound keeps
      // the closing quote from being taken as escaped.
      if (s[i] == '\\' && i + 2 < s.size()) ++i;
      out += s[i];
    }
    return out;
  }
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
    std::string out;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
      out += s[i];
      if (s[i] == '\'' && s[i + 1] == '\'') ++i;
    }
    return out;
  }
  return std::string(s);
}

// A scalar, or a flow list "[a, 'b', c]" of scalars.
Json value_of(std::string_view s) {
  s = trim(s);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    Json list = Json::array();
    std::string_view inner = trim(s.substr(1, s.size() - 2));
    char quote = 0;
    std::size_t from = 0;
    // The extra turn at i == inner.size() closes the last item, which no comma follows. Commas in
    // quotes do not split: [a, 'b, c'] gives "a" and "b, c", while [] gives an empty list.
    for (std::size_t i = 0; i <= inner.size(); ++i) {
      if (i < inner.size()) {
        const char c = inner[i];
        if (quote) {
          if (c == quote) quote = 0;
          continue;
        }
        if (c == '"' || c == '\'') quote = c;
        if (c != ',') continue;
      }
      if (!inner.empty()) list.push_back(scalar_text(inner.substr(from, i - from)));
      from = i + 1;
    }
    return list;
  }
  return scalar_text(s);
}

bool is_item(const Line& line) { return line.text == "-" || line.text.starts_with("- "); }

// The position of the ":" that ends a mapping key, outside quotes.
std::size_t key_end(const Line& line) {
  char quote = 0;
  const std::string& t = line.text;
  // A colon counts only before a blank or at the end of the line, so `image: repo:tag` splits
  // after image, and `a:b` alone is an error.
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ':' && (i + 1 == t.size() || t[i + 1] == ' ')) {
      return i;
    }
  }
  throw YamlError("line " + std::to_string(line.number) + ": expected \"key: value\"");
}

Json block(const std::vector<Line>& lines, std::size_t& i, std::size_t indent);

// The value of "key:" with nothing after it: the deeper block that follows,
// a list at the key's own indentation, or null.
Json nested(const std::vector<Line>& lines, std::size_t& i, std::size_t indent) {
  if (i < lines.size() && lines[i].indent > indent) return block(lines, i, lines[i].indent);
  if (i < lines.size() && lines[i].indent == indent && is_item(lines[i])) return block(lines, i, indent);
  return nullptr;
}

// The mapping or list whose lines start at `indent`.
Json block(const std::vector<Line>& lines, std::size_t& i, std::size_t indent) {
  // Callers make sure that `i` is the index of a line at `indent`; this first line alone decides
  // between list and mapping.
  if (is_item(lines[i])) {
    Json list = Json::array();
    while (i < lines.size() && lines[i].indent == indent && is_item(lines[i])) {
      list.push_back(value_of(std::string_view(lines[i].text).substr(1)));
      ++i;
      if (i < lines.size() && lines[i].indent > indent)
        throw YamlError("line " + std::to_string(lines[i].number) + ": nested list items are not supported");
    }
    return list;
  }
  Json map = Json::object();
  while (i < lines.size() && lines[i].indent == indent && !is_item(lines[i])) {
    const Line& line = lines[i];
    const std::size_t colon = key_end(line);
    const std::string key = scalar_text(std::string_view(line.text).substr(0, colon));
    const std::string_view rest = trim(std::string_view(line.text).substr(colon + 1));
    // Moves past the key before nested() looks at the lines below it. A key that occurs twice
    // keeps its first place but takes the last value.
    ++i;
    map[key] = rest.empty() ? nested(lines, i, indent) : value_of(rest);
  }
  // A line indented less belongs to a caller and ends this mapping quietly; a deeper one has no
  // key to belong to, like `b: 2` indented under `a: 1`.
  if (i < lines.size() && lines[i].indent > indent)
    throw YamlError("line " + std::to_string(lines[i].number) + ": unexpected indentation");
  return map;
}

}  // namespace

Json parse_yaml(const std::string& text) {
  auto lines = lines_of(text);
  if (lines.empty()) return Json::object();
  std::size_t i = 0;
  if (lines[0].indent != 0) throw YamlError("line " + std::to_string(lines[0].number) + ": unexpected indentation");
  Json top = block(lines, i, 0);
  if (!top.is_object()) throw YamlError("the top level is not a mapping");
  // What can be left is a "- item" line in the first column that no key took, such as one after
  // `a: 1`.
  if (i < lines.size()) throw YamlError("line " + std::to_string(lines[i].number) + ": unexpected indentation");
  return top;
}

Json texts_at(const Json& map, const char* key) {
  Json out = Json::array();
  if (!map.is_object() || !map.contains(key)) return out;
  const Json& v = map.at(key);
  if (v.is_string()) out.push_back(v);
  if (v.is_array())
    for (const auto& item : v)
      if (item.is_string()) out.push_back(item);
  return out;
}

}  // namespace fake_lunaric
