// Standard base64 (RFC 4648, with padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// The bytes `text` encodes; nothing when it is not whole, padded standard
// base64 (also when the bits below the last byte are not zero).
std::optional<std::string> decode_base64(std::string_view text);

// The padded standard base64 text of `bytes`.
std::string encode_base64(std::string_view bytes);

}  // namespace core
