// Semantic versions as the updater orders them: MAJOR.MINOR.PATCH with an
// optional pre-release ("-rc.7") and build metadata ("+abc"), one leading
// "v" allowed. Precedence as semver.org says: numbers first, a pre-release
// comes before its release ("1.0.0-rc.7" < "1.0.0"), pre-release identifiers
// compared one by one (numeric ones as numbers, so "rc.10" > "rc.9"; numeric
// before alphanumeric; more identifiers win a tie), build metadata ignored.
//
//   auto v = parse_version("1.0.0-rc.7");          // nullopt when not a version
//   if (compare_versions(*offered, *current) > 0) ...
#pragma once

#include <compare>
#include <optional>
#include <string_view>

#include "vorel/context.hpp"

namespace vorel::updater {

std::optional<SemVer> parse_version(std::string_view text);

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

}  // namespace vorel::updater
