// The envelope of one call from a page on the command channel: the JSON text
// {"cmd": string, "args": value} that the page interface sends, or
// {"cmd": string, "bytes": base64} for a call whose body is raw bytes (the
// page passed a Uint8Array, another typed array or an ArrayBuffer). It is read
// with the strict reader (core/foundation/json/parse.hpp), so a member given twice, text
// after the value, nesting deeper than 128 levels or ill-formed text is
// refused rather than guessed at.
//
//   auto decoded = decode_call(text);
//   if (auto* bad = std::get_if<MalformedCall>(&decoded)) reject(bad->message);
//   auto& call = std::get<PageCall>(decoded);
//
// Texts of MalformedCall::message:
//   malformed call: expected {"cmd": string, "args": value}   (another shape,
//                                                              or both bodies)
//   malformed call: bytes are not base64
//   malformed call: duplicate field `cmd`                     (and the reader's
//   malformed call: recursion limit exceeded                   other texts)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace vorel {

struct PageCall {
  std::string command;
  nlohmann::json args;               // an empty object when the page gave none
  std::optional<std::string> bytes;  // a raw byte body instead of `args`
};

struct MalformedCall {
  std::string message;
};

inline constexpr std::string_view kMalformedCallShape = "malformed call: expected {\"cmd\": string, \"args\": value}";

// The call in `text`, or why it is none. Members other than "cmd", "args"
// and "bytes", or both bodies at once, are a wrong shape.
std::variant<PageCall, MalformedCall> decode_call(std::string_view text);

}  // namespace vorel
