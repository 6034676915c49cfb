/*
 * Holds the parts of typed reading that need no template: looking up a member, checking that a
 * value is an object, and mapping a variant name to its index in a table. Failures leave as
 * exceptions built from the offending value or name.
 */
#include "core/foundation/json/reader.hpp"

#include <algorithm>

namespace core::json {

namespace {

std::size_t index_of(std::string_view name, std::span<const std::string_view> names) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) throw unknown_variant(name, names);
  return static_cast<std::size_t>(it - names.begin());
}

}  // namespace

std::size_t read_variant(const nlohmann::json& v, std::span<const std::string_view> names) {
  if (v.is_string()) return index_of(v.get_ref<const std::string&>(), names);
  if (v.is_object()) {
    // Also refuses the empty object, so begin() below has a member to point at.
    if (v.size() != 1) throw invalid_value(v, "map with a single key");
    const auto member = v.begin();
    const std::size_t index = index_of(member.key(), names);
    // Checked after the name, so an unknown name is reported even if its value is wrong too.
    if (!member.value().is_null()) throw invalid_type(member.value(), "unit");
    return index;
  }
  throw invalid_type(v, "string or map");
}

ObjectReader::ObjectReader(const nlohmann::json& value, std::string_view expected) : value_(value) {
  if (!value.is_object()) throw invalid_type(value, expected);
}

const nlohmann::json* ObjectReader::find(std::string_view name) const {
  const auto it = value_.find(name);
  return it == value_.end() ? nullptr : &*it;
}

}  // namespace core::json
