// Strict JSON reading: the one way the program turns text into a JSON value.
// Unlike nlohmann's own parser it refuses a member name given twice in one
// object at any depth ("duplicate field `x`"), anything but white space after
// the value ("trailing characters at line 1 column 4"), a byte order mark,
// and nesting deeper than 128 levels ("recursion limit exceeded").
//
//   nlohmann::json v = json::parse(text);                  // keys sorted
//   nlohmann::ordered_json o = json::parse_ordered(text);  // keys as written
//
// Both throw core::json::Error; syntax errors end in "at line L column C".
// json::parse_document (document.hpp) reads by the same rules but notes a
// repeated member name instead of refusing it.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/foundation/json/error.hpp"

namespace core::json {

nlohmann::json parse(std::string_view text);
nlohmann::ordered_json parse_ordered(std::string_view text);

}  // namespace core::json
