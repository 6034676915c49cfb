/*
 * Starts the target as an empty object and stores members in it directly, so there is no finishing
 * call.
 */
#include "core/foundation/json/object_writer.hpp"

#include <cmath>
#include <string>

namespace core::json {

nlohmann::ordered_json detail::number(double value) {
  return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

ObjectWriter::ObjectWriter(nlohmann::ordered_json& out) : out_(out) { out_ = nlohmann::ordered_json::object(); }

ObjectWriter& ObjectWriter::flag(std::string_view name, bool set) {
  if (set) put(name, true);
  return *this;
}

ObjectWriter& ObjectWriter::put(std::string_view name, nlohmann::ordered_json value) {
  // A name written twice keeps its first position and takes the later value.
  out_[std::string(name)] = std::move(value);
  return *this;
}

}  // namespace core::json
