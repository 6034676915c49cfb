/*
 * Turns a page's text into a call or a refusal in three steps: the strict parse, the check of the
 * members, and the choice between a JSON body and a byte body. The reader's parse errors become
 * messages, so the caller handles them like any other refusal.
 */
#include "vorel/bridge/call_envelope.hpp"

#include "core/foundation/base/base64.hpp"
#include "core/foundation/json/parse.hpp"

namespace vorel {

std::variant<PageCall, MalformedCall> decode_call(std::string_view text) {
  nlohmann::json message;
  try {
    message = core::json::parse(text);
  } catch (const core::json::Error& e) {
    return MalformedCall{std::string("malformed call: ") + e.what()};
  }
  auto shape = [] { return MalformedCall{std::string(kMalformedCallShape)}; };
  if (!message.is_object()) return shape();
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return shape();
  for (auto it = message.begin(); it != message.end(); ++it)
    if (it.key() != "cmd" && it.key() != "args" && it.key() != "bytes") return shape();
  PageCall call;
  call.command = cmd->get<std::string>();
  auto args = message.find("args");
  auto bytes = message.find("bytes");
  if (bytes != message.end()) {
    if (args != message.end() || !bytes->is_string()) return shape();
    call.bytes = core::decode_base64(bytes->get_ref<const std::string&>());
    if (!call.bytes) return MalformedCall{"malformed call: bytes are not base64"};
    // Null beside a byte body, unlike the empty object of a call with neither body; `bytes` being
    // engaged, even when empty, marks the kind.
    call.args = nullptr;
    return call;
  }
  call.args = args == message.end() ? nlohmann::json::object() : std::move(*args);
  return call;
}

}  // namespace vorel
