// JSON text from a value, in the two forms the program writes:
//   compact: no spaces and no line breaks: {"a":1,"b":[true,null]}
//   pretty:  two spaces per level, ": " after a name, [] and {} for empty
//            containers, no line feed after the last bracket.
// An ordered_json keeps its members in the order they were added (the
// declaration order of a record); a json has them sorted by name. Text that is
// not valid UTF-8 never makes writing fail: each bad sequence becomes U+FFFD.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace core::json {

std::string compact(const nlohmann::json& value);
std::string compact(const nlohmann::ordered_json& value);
std::string pretty(const nlohmann::json& value);
std::string pretty(const nlohmann::ordered_json& value);

}  // namespace core::json
