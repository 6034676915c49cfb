/*
 * Maps an architecture, or a build target that starts with "qemu", to a QEMU system binary and
 * searches PATH for it. The target form lowercases its input, reduces it to an architecture string
 * and hands that to the architecture form, which does the search. Failures come back as values in
 * the status rather than as exceptions, and the JSON form writes absent fields as null.
 */
#include "core/vm/vm/qemu_lookup.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

namespace core::qemu {

void to_json(nlohmann::ordered_json& j, const QemuStatus& s) {
  j = nlohmann::ordered_json{
      {"found", s.found},
      {"binary", s.binary},
      {"path", s.path ? nlohmann::ordered_json(s.path->string()) : nlohmann::ordered_json(nullptr)},
      {"unsupported_arch",
       s.unsupported_arch ? nlohmann::ordered_json(*s.unsupported_arch) : nlohmann::ordered_json(nullptr)},
  };
}

QemuStatus detect_qemu(std::string_view arch) {
  std::string binary;
  if (arch == "x86_64")
    binary = "qemu-system-x86_64";
  else if (arch == "aarch64" || arch == "arm64")
    binary = "qemu-system-aarch64";
  else
    return {false, fmt::format("qemu-system-{}", arch), std::nullopt, std::string(arch)};

  QemuStatus status{false, binary, std::nullopt, std::nullopt};
  const char* path = std::getenv("PATH");
  if (!path) return status;
  std::string_view rest = path;
  for (;;) {
    // An empty entry, as in "/usr/bin::/bin", yields the bare binary name, so the current
    // directory is checked.
    auto colon = rest.find(':');
    std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / binary;
    // A file without execute permission cannot start the VM: passed over.
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      status.found = true;
      status.path = candidate;
      return status;
    }
    // Tested after the candidate, so the last entry, which has no colon behind it, is still
    // searched.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return status;
}

QemuStatus detect_qemu_for_target(std::string_view target) {
  std::string lower(target);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The target is returned in its original spelling, not lowercased.
  if (!lower.starts_with("qemu")) return {false, "", std::nullopt, std::string(target)};
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  std::string arch;
  if (has("arm64") || has("aarch64"))
    arch = "arm64";
  else if (has("x86-64") || has("x86_64") || has("amd64"))
    arch = "x86_64";
  else
    arch = lower.substr(4);
  return detect_qemu(arch);
}

}  // namespace core::qemu
