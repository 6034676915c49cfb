/*
 * Spells JSON pointers one step at a time and looks up the repeats noted under them; the lookup
 * matches the pointer text exactly, so callers must use the same escaping.
 */
#include "core/foundation/json/document.hpp"

#include <fmt/format.h>

namespace core::json {

std::string pointer_to_member(std::string_view pointer, std::string_view name) {
  std::string out(pointer);
  out += '/';
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string pointer_to_index(std::string_view pointer, std::size_t index) {
  return fmt::format("{}/{}", pointer, index);
}

void Document::refuse_repeated(std::string_view pointer, std::initializer_list<std::string_view> names) const {
  auto it = repeated.find(pointer);
  // No entry means no repeat was noted there, also when the pointer leads nowhere.
  if (it == repeated.end()) return;
  for (auto name : names)
    if (it->second.contains(name)) throw duplicate_field(name);
}

// parse_document is defined in parse.cpp, beside json::parse: one reader
// builds both.

}  // namespace core::json
