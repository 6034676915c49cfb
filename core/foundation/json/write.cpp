/*
 * Both value types go through one template, and the public functions differ only in the indent
 * they pass.
 */
#include "core/foundation/json/write.hpp"

namespace core::json {
namespace {

template <class Json>
std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// A negative indent means one line; 0 would still break lines.
std::string compact(const nlohmann::json& value) { return dump(value, -1); }
std::string compact(const nlohmann::ordered_json& value) { return dump(value, -1); }
std::string pretty(const nlohmann::json& value) { return dump(value, 2); }
std::string pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }

}  // namespace core::json
