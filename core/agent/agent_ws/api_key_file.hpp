// The agent API key the websocket client authenticates with, kept in the file
// `agent_api_key` of the configuration directory: the key and one line feed,
// mode 0600. A stored key counts only when its text, trimmed of white space,
// begins with the prefix the agent gives its keys ("tk_").
//
//   if (auto key = agent_ws::read_api_key(file)) ...          // blocking
//   agent_ws::write_api_key(file, "tk_0123");                  // AgentWsError
//
// The file is written whole: a new sibling made with mode 0600 from its
// creation, then renamed over the old file, so the key is never readable by
// others and a reader sees the old key or the new one. Both functions block:
// call them on the pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/base/error.hpp"

namespace core::agent_ws {

inline constexpr const char* kApiKeyFileName = "agent_api_key";
inline constexpr std::string_view kApiKeyPrefix = "tk_";
// A key file larger than this is not read (it is replaced by a new key).
inline constexpr std::size_t kApiKeyFileMax = 4096;

// A failure of the websocket client's own steps; what() is the text shown.
class AgentWsError : public core::Error {
 public:
  using core::Error::Error;
};

// The trimmed key, or nothing when the file is missing, unreadable, not a
// regular file, larger than kApiKeyFileMax, or its trimmed text does not
// begin with kApiKeyPrefix.
std::optional<std::string> read_api_key(const std::filesystem::path& file);

// Replaces the file with `key` and a line feed, mode 0600, creating the
// directory with its missing ancestors first. Throws AgentWsError:
//   "mkdir {directory, quoted}: {os error}"
//   "write key {file, quoted}: {os error}"   writing, setting the mode or the
//                                            rename failed; the old file stays
void write_api_key(const std::filesystem::path& file, std::string_view key);

}  // namespace core::agent_ws
