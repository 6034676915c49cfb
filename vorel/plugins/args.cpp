/*
 * Looks up one key at a time in a command's JSON arguments. `string_arg` turns an absent or
 * mistyped value into nothing, while the `required_` functions share one lookup and throw
 * InvalidArgs through `fail`, naming the key and the command.
 */
#include "vorel/plugins/args.hpp"

#include <fmt/format.h>

#include "vorel/plugins/plugin.hpp"

namespace vorel {

std::optional<std::string> string_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

namespace plugin_args {

namespace {
[[noreturn]] void fail(std::string_view key, std::string_view command, std::string_view reason) {
  throw InvalidArgs(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}
}  // namespace

// The reference points into `args`, so it must not outlive it. Arguments that are not an object
// count as a missing key.
const nlohmann::json& required_value(const nlohmann::json& args, std::string_view key, std::string_view command) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) return *it;
  }
  fail(key, command, fmt::format("command {} missing required key {}", command, key));
}

std::string required_string(const nlohmann::json& args, std::string_view key, std::string_view command) {
  auto& v = required_value(args, key, command);
  if (!v.is_string()) fail(key, command, fmt::format("invalid type: {}, expected a string", v.type_name()));
  return v.get<std::string>();
}

std::uint64_t required_u64(const nlohmann::json& args, std::string_view key, std::string_view command) {
  auto& v = required_value(args, key, command);
  // An integer may be stored as signed even when it is not negative, so both forms are accepted: a
  // signed 7 passes, -1 and 7.0 fail.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    fail(key, command, fmt::format("invalid type: {}, expected a non-negative integer", v.type_name()));
  return v.get<std::uint64_t>();
}

}  // namespace plugin_args

}  // namespace vorel
