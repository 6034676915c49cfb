// Whether a project's install step must run again for a target. The install
// fingerprint, "v1:" and 16 lowercase hex digits, is the 64-bit FNV-1a hash
// of the install-relevant top-level sections of `lunaric.yaml` ("sdk:",
// "ext:", "extensions:", "runtime:", "runtimes:"), without comments, blank
// lines, trailing white space or line-ending differences. Project runs store
// it per target after a successful install; `assess` compares it with the
// current file. Pure functions; any text is accepted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core::install_freshness {

enum class InstallFreshness {
  InstallRequired = 0,  // the stored fingerprint differs from the current one
  UpToDate = 1,         // they are equal
  Unknown = 2,          // nothing stored, or not a "v1:" fingerprint
};

std::string fingerprint(std::string_view yaml_text);

InstallFreshness assess(std::string_view yaml_text, std::optional<std::string_view> stored);

}  // namespace core::install_freshness
