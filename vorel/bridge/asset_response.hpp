// What the asset scheme answers for one request: the file of the asset table
// that the path names, with its content type, or a status without a file.
#pragma once

#include <string>
#include <string_view>

#include "vorel/assets/asset_table.hpp"

namespace vorel {

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Whether the asset scheme serves `host`: "localhost", where the
// application's own pages live, or "<name>.localhost" with <name> one DNS
// label of lowercase letters, digits and inner '-'. Such a host serves the
// same files under an origin of its own, for a page framed apart from the
// application's (it cannot reach the framing page's script objects); it is
// not a local page, so no call from it reaches the application.
bool is_asset_host(std::string_view host);

// `host` must be one of the asset hosts; `path` is the request's decoded
// path ("/" is the index page). 404 for a path the table lacks or another
// host, 500 for a stored file that does not decode.
AssetResponse serve_asset(const AssetTable& table, std::string_view host, std::string_view path);

}  // namespace vorel
