// How a product CLI run stands: Running until its end is recorded, then
// Succeeded, Failed or Cancelled. An exit code is the child's code when it
// exited, -1 when a signal ended it.
//
// JSON (a generic value, keys sorted): {"exit_code":0,"kind":"succeeded"},
// {"exit_code":null,"kind":"failed","message":"..."}, {"kind":"running"}.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace core::cli {

struct Status {
  struct Running {
    bool operator==(const Running&) const = default;
  };
  struct Succeeded {
    int exit_code = 0;
    bool operator==(const Succeeded&) const = default;
  };
  struct Failed {
    std::string message;
    std::optional<int> exit_code;
    bool operator==(const Failed&) const = default;
  };
  struct Cancelled {
    std::optional<int> exit_code;
    bool operator==(const Cancelled&) const = default;
  };

  std::variant<Running, Succeeded, Failed, Cancelled> value;

  static Status running() { return {Running{}}; }
  bool is_running() const { return std::holds_alternative<Running>(value); }
  template <typename V>
  const V* get_if() const& {
    return std::get_if<V>(&value);
  }
  // Not of a temporary: the pointer would outlive the value it points into.
  template <typename V>
  const V* get_if() const&& = delete;
  // "running", "succeeded", "failed" or "cancelled".
  const char* kind() const;

  bool operator==(const Status&) const = default;
};

void to_json(nlohmann::json& j, const Status& s);

}  // namespace core::cli
