// The error of everything that reads JSON, and the fixed texts its messages
// use, in the words of serde (the texts the pages and the log already know):
//
//   missing field `name`
//   duplicate field `name`
//   unknown variant `loud`, expected one of `info`, `warn`, `error`
//   invalid type: string "abc", expected a boolean
//   invalid value: integer `-1`, expected u32
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/foundation/base/error.hpp"

namespace core::json {

class Error : public core::Error {
 public:
  using core::Error::Error;
};

Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
Error unknown_variant(std::string_view value, std::span<const std::string_view> expected);
// "invalid type: {unexpected_text(got)}, expected {expected}".
Error invalid_type(const nlohmann::json& got, std::string_view expected);
// "invalid value: {unexpected_text(got)}, expected {expected}".
Error invalid_value(const nlohmann::json& got, std::string_view expected);

// How a value is named in those messages: null, boolean `true`, integer `5`,
// floating point `1.5`, string "abc", sequence, map, byte array.
std::string unexpected_text(const nlohmann::json& got);

// A text in double quotes, with quotes, backslashes and control characters
// escaped the way Rust's debug form does ("a\"b\n", "\u{1b}").
std::string debug_quoted(std::string_view text);

// A double in serde_json's (ryu's) form: 1.0, 0.001, 1e30, 1.5e-7.
std::string float_text(double value);

}  // namespace core::json
