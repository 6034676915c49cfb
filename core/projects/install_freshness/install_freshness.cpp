/*
 * Reduces the YAML text to a buffer of its install-relevant lines, judged by line starts without a
 * YAML parser, and hashes that buffer. assess repeats the reduction on the current text and
 * compares the result with the stored string. Changing the reduction or the hash therefore makes
 * stored values differ; a new kVersionPrefix turns them into Unknown instead.
 */
#include "core/projects/install_freshness/install_freshness.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"

namespace core::install_freshness {

namespace {

constexpr std::string_view kVersionPrefix = "v1:";

constexpr std::array<std::string_view, 5> kInstallSections = {"sdk:", "ext:", "extensions:", "runtime:", "runtimes:"};

// The colon is part of each key, so "sdk: 1.0" matches, but "sdk" and "sdkx:" do not.
bool opens_install_section(std::string_view trimmed) {
  for (auto key : kInstallSections)
    if (trimmed.starts_with(key)) return true;
  return false;
}

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

std::string fingerprint(std::string_view yaml_text) {
  std::string relevant;
  bool in_section = false;
  size_t pos = 0;
  while (pos < yaml_text.size()) {
    size_t lf = yaml_text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? yaml_text.size() : lf;
    std::string_view line = yaml_text.substr(pos, end - pos);
    pos = lf == std::string_view::npos ? yaml_text.size() : lf + 1;
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    std::string_view trimmed = text::trim_white_space(line);
    // Blank and comment lines neither end nor join a section.
    if (trimmed.empty() || trimmed.front() == '#') continue;
    // Tests the untrimmed line, since leading white space is what marks a line as nested. It also
    // stays in the buffer, so a changed indentation changes the fingerprint.
    if (line.front() == ' ' || line.front() == '\t') {
      if (in_section) {
        relevant += text::trim_end_white_space(line);
        relevant += '\n';
      }
      continue;
    }
    in_section = opens_install_section(trimmed);
    if (in_section) {
      relevant += text::trim_end_white_space(line);
      relevant += '\n';
    }
  }
  return fmt::format("{}{:016x}", kVersionPrefix, fnv1a64(relevant));
}

InstallFreshness assess(std::string_view yaml_text, std::optional<std::string_view> stored) {
  // A bare "v1:" passes this test and then fails the comparison, which gives InstallRequired.
  if (!stored || !stored->starts_with(kVersionPrefix)) return InstallFreshness::Unknown;
  return fingerprint(yaml_text) == *stored ? InstallFreshness::UpToDate : InstallFreshness::InstallRequired;
}

}  // namespace core::install_freshness
