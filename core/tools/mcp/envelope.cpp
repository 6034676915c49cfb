/*
 * Builds the reply objects and reads typed values out of a call's arguments. A tool's value is
 * serialized by compact, wrapped as one text item and passed through ok, so a tool's own refusals
 * travel as successful replies. The argument readers reach a key through find, directly or by way
 * of one another, and report a missing key and a wrong type alike. No state is kept between calls.
 */
#include "core/tools/mcp/envelope.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

namespace core::mcp {

using nlohmann::json;

json ok(const Id& id, json result) {
  json out = json::object();
  out["jsonrpc"] = "2.0";
  // An absent id is written as JSON null, so the key is present in the reply either way.
  out["id"] = id.value_or(nullptr);
  out["result"] = std::move(result);
  return out;
}

json error(const Id& id, int code, std::string message) {
  json out = json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id.value_or(nullptr);
  out["error"] = json{{"code", code}, {"message", std::move(message)}};
  return out;
}

// The replace handler matters because the default one throws on invalid UTF-8.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json text_or_null(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

json tool_result(const Id& id, const json& value) {
  std::string text;
  try {
    text = compact(value);
  } catch (...) {
    // If serializing throws, the caller still gets a well-formed reply whose text parses as an
    // empty object.
    text = "{}";
  }
  json item = json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  return ok(id, json{{"content", json::array({std::move(item)})}});
}

namespace {

const json* find(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> text_arg(const json& args, std::string_view key) {
  const json* v = find(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> integer_arg(const json& args, std::string_view key) {
  const json* v = find(args, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // The JSON parser stores non-negative integers as unsigned, so this branch serves values built
  // in C++ from signed types. A signed 5 passes, -1 falls through to nothing, and 3.0 is a float
  // and matches neither branch.
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::uint64_t count_arg(const json& args, std::string_view key, std::uint64_t fallback, std::uint64_t max) {
  const auto n = integer_arg(args, key);
  if (!n) return fallback;
  // With max 100, a sent 250 gives 100. The fallback above is returned as given, without being
  // compared with max.
  return *n > max ? max : *n;
}

std::optional<bool> flag_arg(const json& args, std::string_view key) {
  const json* v = find(args, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

bool flag_arg(const json& args, std::string_view key, bool fallback) { return flag_arg(args, key).value_or(fallback); }

std::string requires_text(std::string_view tool, std::string_view key) {
  return fmt::format("{} requires `{}`", tool, key);
}
std::string no_project_text(std::string_view name) { return fmt::format("no project named '{}'", name); }
std::string no_adapter_text(std::string_view tool) { return fmt::format("{}: host adapter not configured", tool); }
std::string no_registry_text(std::string_view tool) { return fmt::format("{}: serial monitor registry not wired", tool); }

}  // namespace core::mcp
