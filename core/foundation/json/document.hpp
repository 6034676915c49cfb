// A JSON value read the way a typed reader that skips what it does not know
// reads it: a member name given twice is not refused outright but noted, so
// that a reader refuses it only in the objects and for the names it reads
// (elsewhere the last value stands). Everything else is as strict as
// json::parse, by the same reader (parse.cpp): one value, white space around
// it only, no byte order mark, at most 128 levels of nesting, the same error
// texts.
//
//   auto doc = json::parse_document(text);                  // json::Error on bad text
//   doc.refuse_repeated("/runtimes/0", {"name", "target"});  // duplicate field `name`
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/foundation/json/error.hpp"

namespace core::json {

struct Document {
  // Member names given more than once, by the JSON pointer of the object
  // that holds them ("" for the top level, "/runtimes/0", "/a~1b" for key
  // "a/b").
  using RepeatedNames = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

  nlohmann::json value;
  RepeatedNames repeated;

  // Throws json::duplicate_field for the first of `names` (in the order
  // given) that the object at `pointer` holds more than once.
  void refuse_repeated(std::string_view pointer, std::initializer_list<std::string_view> names) const;
};

// Throws json::Error with json::parse's texts; never for a repeated name.
Document parse_document(std::string_view text);

// `pointer` extended by one member name or array index, escaped as JSON
// pointers are ("~" as "~0", "/" as "~1").
std::string pointer_to_member(std::string_view pointer, std::string_view name);
std::string pointer_to_index(std::string_view pointer, std::size_t index);

}  // namespace core::json
