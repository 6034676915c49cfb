/*
 * Composes the fixed error texts and the wording for the offending value inside them. The two type
 * and value errors pass the JSON value to unexpected_text, which sends strings through
 * debug_quoted and doubles through float_text. The functions share no state, and the error makers
 * return the Error, leaving the throw to the caller.
 */
#include "core/foundation/json/error.hpp"

#include <cmath>

#include <fmt/format.h>

namespace core::json {

Error missing_field(std::string_view name) { return Error(fmt::format("missing field `{}`", name)); }

Error duplicate_field(std::string_view name) { return Error(fmt::format("duplicate field `{}`", name)); }

Error unknown_variant(std::string_view value, std::span<const std::string_view> expected) {
  std::string text = fmt::format("unknown variant `{}`, ", value);
  // The list is written in the order of the span, so the caller's order shows in the message.
  switch (expected.size()) {
    case 0:
      text += "there are no variants";
      break;
    case 1:
      text += fmt::format("expected `{}`", expected[0]);
      break;
    case 2:
      text += fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
      break;
    default:
      text += "expected one of ";
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("`{}`", expected[i]);
      }
  }
  return Error(text);
}

Error invalid_type(const nlohmann::json& got, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", unexpected_text(got), expected));
}

Error invalid_value(const nlohmann::json& got, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", unexpected_text(got), expected));
}

std::string unexpected_text(const nlohmann::json& got) {
  using V = nlohmann::json::value_t;
  switch (got.type()) {
    case V::null:
    // A discarded value is nlohmann's mark for a failed parse; it has no content to show and is
    // named like null.
    case V::discarded:
      return "null";
    case V::boolean:
      return fmt::format("boolean `{}`", got.get<bool>());
    case V::number_integer:
      return fmt::format("integer `{}`", got.get<std::int64_t>());
    // Read apart from the signed kind, because 18446744073709551615 does not fit in int64_t.
    case V::number_unsigned:
      return fmt::format("integer `{}`", got.get<std::uint64_t>());
    case V::number_float:
      return fmt::format("floating point `{}`", float_text(got.get<double>()));
    case V::string:
      return "string " + debug_quoted(got.get_ref<const std::string&>());
    case V::array:
      return "sequence";
    case V::object:
      return "map";
    case V::binary:
      return "byte array";
  }
  return "null";
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for c < 0x20
    // below, breaking UTF-8 text apart.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      // Here continue moves the for loop on to the next byte, past the general handling after the
      // switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 control characters (U+0080..U+009F) are not printable either.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss; it comes
  // out as "-0.0".
  const std::string sign = std::signbit(value) ? "-" : "";
  // Zero must leave here, since stripping leading zeros below would leave no digits at all.
  if (value == 0) return sign + "0.0";

  // {fmt} gives the shortest digits that read back exactly; lay them out anew.
  const std::string shortest = fmt::format("{}", std::fabs(value));
  const auto e = shortest.find('e');
  const std::string mantissa = shortest.substr(0, e);
  // stoi takes the sign and leading zeros of the exponent, so "-07" is read as -7.
  int exponent = e == std::string::npos ? 0 : std::stoi(shortest.substr(e + 1));
  std::string digits;
  int fraction_length = 0;
  bool after_point = false;
  for (char c : mantissa) {
    if (c == '.') {
      after_point = true;
      continue;
    }
    digits += c;
    if (after_point) ++fraction_length;
  }
  // For 0.001 the digits are "0001" with three after the point; stripped, they are "1" and k is
  // -3.
  digits.erase(0, digits.find_first_not_of('0'));
  int k = exponent - fraction_length;  // value == digits * 10^k
  // Moves trailing zeros into the exponent: 1500 becomes digits "15" with k = 2, and the value is
  // unchanged.
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
    ++k;
  }
  const int length = static_cast<int>(digits.size());
  const int kk = length + k;  // 10^(kk-1) <= value < 10^kk

  std::string out = sign;
  // Whole numbers below 10^16 are written out: 1500 has kk = 4, so two zeros go back on, giving
  // "1500.0". 1e16 has kk = 17 and falls through to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 is "125" with kk = 2, giving "12" and "5".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    // 0.001 has kk = -2, so two zeros stand between the point and the "1".
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    // One digit stands before the point, so the exponent is kk - 1: 1.5e-7 has digits "15", k = -8
    // and kk = -6.
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

}  // namespace core::json
