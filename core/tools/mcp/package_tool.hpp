// The ranking of did-you-mean suggestions of add_package_to_extension, for a
// package name that the feed of the project's target does not list.
//
//   auto names = mcp::suggest_package_names(rows, "Curl");  // {"curl", "libcurl", ...}
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/packages/package_repo/metadata.hpp"

namespace core::mcp {

inline constexpr std::size_t kMaxSuggestions = 8;

// At most kMaxSuggestions names of `rows` (the feed's order) that contain
// `query`, both lower-cased by Unicode's full mapping: first the names that
// begin with it, then the others, each group shortest first (by bytes; ties
// keep the rows' order). A name listed twice counts once; an empty query
// begins every name.
std::vector<std::string> suggest_package_names(const std::vector<package_repo::FeedPackage>& rows,
                                               std::string_view query);

}  // namespace core::mcp
