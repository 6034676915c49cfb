// Reading the arguments of a plugin command. Failures are worded as the
// application's own commands word them: "invalid args `{key}` for command
// `{command}`: {reason}".
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorel::plugin_args {

class InvalidArgs : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string required_string(const nlohmann::json& args, std::string_view key, std::string_view command);
std::uint64_t required_u64(const nlohmann::json& args, std::string_view key, std::string_view command);
const nlohmann::json& required_value(const nlohmann::json& args, std::string_view key, std::string_view command);

}  // namespace vorel::plugin_args
