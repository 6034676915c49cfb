// Decoding a command's arguments from the page's JSON object, with the
// failure texts the pages know:
//
//   invalid args `factor` for command `set_webview_zoom`: command set_webview_zoom missing required key factor
//   invalid args `factor` for command `set_webview_zoom`: invalid type: string "x", expected f64
//   invalid args `level` for command `__dev_console`: command __dev_console expected a value for key level but the IPC call used a bytes payload
//
//   Args args("set_webview_zoom", &body);
//   double factor = args.required<double>("factor");
//   auto tail = args.optional<std::uint64_t>("tailBytes");   // missing or null: nullopt
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/foundation/base/error.hpp"
#include "core/foundation/json/reader.hpp"

namespace app::commands {

// A command's failure; what() is the text the page receives.
class CommandError : public core::Error {
 public:
  using core::Error::Error;
};

class Args {
 public:
  // `body` is the call's JSON arguments, or nullptr when the call carried a
  // raw byte body.
  Args(std::string_view command, const nlohmann::json* body) : command_(command), body_(body) {}

  template <typename T>
  T required(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v) throw invalid(key, fmt::format("command {} missing required key {}", command_, key));
    return read<T>(key, *v);
  }

  template <typename T>
  std::optional<T> optional(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return read<T>(key, *v);
  }

  std::string_view command() const { return command_; }

 private:
  const nlohmann::json* find(std::string_view key) const {
    if (!body_) throw bytes_payload(key);
    if (!body_->is_object()) return nullptr;
    auto it = body_->find(key);
    return it == body_->end() ? nullptr : &*it;
  }

  template <typename T>
  T read(std::string_view key, const nlohmann::json& v) const {
    try {
      return core::json::read<T>(v);
    } catch (const core::json::Error& e) {
      throw invalid(key, e.what());
    }
  }

  CommandError invalid(std::string_view key, std::string_view reason) const {
    return CommandError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
  }
  CommandError bytes_payload(std::string_view key) const {
    return invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    command_, key));
  }

  std::string_view command_;
  const nlohmann::json* body_;
};

// The failure of a command whose managed state was never registered.
inline CommandError state_not_managed(std::string_view key, std::string_view command) {
  return CommandError(fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
      command));
}

}  // namespace app::commands
