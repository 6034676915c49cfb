// Versions of the product CLI: asking an executable for its version, telling
// whether a text looks like one, ordering two of them, and shortening and
// quoting a CLI's answer for an error message.
//
//   auto r = co_await updates::parse_cli_version("/usr/local/bin/lunaric");
//   if (r.ok() && updates::compare_semver(r.version(), "0.39.0") >= 0) ...
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/rt/runtime.hpp"

namespace core::updates {

// Either the version an executable reported or the error text shown instead.
class CliVersionResult {
 public:
  CliVersionResult() = default;  // a failure without text, until assigned
  static CliVersionResult success(std::string version) { return {true, std::move(version)}; }
  static CliVersionResult failure(std::string error) { return {false, std::move(error)}; }

  bool ok() const { return ok_; }
  const std::string& version() const { return text_; }  // only when ok()
  const std::string& error() const { return text_; }    // only when !ok()

 private:
  CliVersionResult(bool ok, std::string text) : ok_(ok), text_(std::move(text)) {}
  bool ok_ = false;
  std::string text_;
};

// How long a CLI may take to answer --version before its process group is
// killed and the read fails with "timed out after 10s waiting for --version".
inline constexpr rt::Duration kVersionTimeLimit = std::chrono::seconds(10);

// Runs `executable --version` (output piped, stdin and environment inherited)
// and reads the version from the first line "lunaric <version>". Never throws.
rt::Task<CliVersionResult> parse_cli_version(std::filesystem::path executable);
// The same with another time limit; the error text names that limit.
rt::Task<CliVersionResult> parse_cli_version(std::filesystem::path executable, rt::Duration limit);

// True when the numeric core (the text before the first "-" or "+") is one
// or more "."-separated runs of ASCII digits, each fitting in 64 bits.
bool is_version_shaped(std::string_view text);

// The "."-separated numbers of a numeric core; a segment that is not a run of
// digits fitting in 64 bits counts as 0.
std::vector<std::uint64_t> numeric_segments(std::string_view core);

// Orders a against b: one leading "v" is ignored, the numeric cores decide
// (a shorter list that is a prefix is less), then the whole texts byte by
// byte, so "1.0.0-rc.7" is greater than "1.0.0".
std::strong_ordering compare_semver(std::string_view a, std::string_view b);

// Orders a against b by semantic-version precedence, the order in which
// releases follow each other: one leading "v" and any build metadata (from
// the first "+") are ignored; the numeric cores decide first (missing
// segments count as 0, so "1.0" equals "1.0.0"); then a version without a
// pre-release (after the core's "-") is above one with; pre-release
// identifiers ("."-separated) compare numerically when both are digits,
// numeric below alphanumeric, else byte by byte; when all compared are
// equal, fewer identifiers are lower. So "0.41.0-rc.9" < "0.41.0-rc.10" <
// "0.41.0", and "1.0.0+a" equals "1.0.0+b". Decides whether an update is on
// offer; compare_semver stays for the minimum-version check.
std::weak_ordering compare_precedence(std::string_view a, std::string_view b);

// The first 80 characters, followed by "…" when the text is longer.
std::string elide(std::string_view text);

// The text in double quotes with \\, \", \t, \r, \n, \0 escaped and other
// non-printable or combining characters written as \u{hex}.
std::string quote(std::string_view text);

}  // namespace core::updates
