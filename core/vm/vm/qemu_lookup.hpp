// Finding the QEMU system emulator for an architecture or a build target.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace core::qemu {

struct QemuStatus {
  bool found = false;
  std::string binary;  // the file looked for; empty for a target that is not a QEMU target
  std::optional<std::filesystem::path> path;
  std::optional<std::string> unsupported_arch;
};

// {"found", "binary", "path", "unsupported_arch"}, absent values as null.
void to_json(nlohmann::ordered_json& j, const QemuStatus& s);

// x86_64 and aarch64/arm64: the first executable regular file of that name
// on PATH.
QemuStatus detect_qemu(std::string_view arch);

// A target beginning with "qemu" (any case): the architecture it names.
QemuStatus detect_qemu_for_target(std::string_view target);

}  // namespace core::qemu
