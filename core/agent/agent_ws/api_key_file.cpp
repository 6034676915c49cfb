/*
 * Loads and stores a key kept as one line of text. Reading folds each failure it detects into an
 * empty result, while writing reports failures as AgentWsError with the path and the system's
 * error text. The writer finishes a temporary's content and mode before renaming it, so the rename
 * is the single step that changes what readers find.
 */
#include "core/agent/agent_ws/api_key_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/foundation/base/file.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/json/error.hpp"
#include "core/services/settings/settings_file.hpp"

namespace core::agent_ws {

namespace fs = std::filesystem;

std::optional<std::string> read_api_key(const fs::path& file) {
  auto text = file::read_file(file, kApiKeyFileMax);
  if (!text) return std::nullopt;
  std::string_view key = text::trim_white_space(*text);
  if (!key.starts_with(kApiKeyPrefix)) return std::nullopt;
  return std::string(key);
}

void write_api_key(const fs::path& file, std::string_view key) {
  const fs::path dir = file.parent_path();
  // A bare file name has an empty parent, so there is no directory to create.
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw AgentWsError(fmt::format("mkdir {}: {}", json::debug_quoted(dir.string()), os_error_text(ec.value())));
  }
  auto fail = [&](int err) -> AgentWsError {
    return AgentWsError(fmt::format("write key {}: {}", json::debug_quoted(file.string()), os_error_text(err)));
  };

  std::string bytes(key);
  bytes += '\n';
  fs::path temporary;
  try {
    temporary = settings::detail::write_private_temporary(file, bytes);
  } catch (const std::system_error& e) {
    throw fail(e.code().value());
  }
  // Made 0600; a umask that took more away is undone before anyone can see
  // the file under its name.
  if (::chmod(temporary.c_str(), 0600) != 0 || std::rename(temporary.c_str(), file.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno and the message must name the original
    // failure.
    int err = errno;
    ::unlink(temporary.c_str());
    throw fail(err);
  }
}

}  // namespace core::agent_ws
