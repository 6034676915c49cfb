#include "vorel/bridge/asset_response.hpp"

#include <fmt/format.h>

namespace vorel {

namespace {

AssetResponse text_response(int status, std::string body) {
  return AssetResponse{status, "text/plain; charset=utf-8", std::move(body)};
}

}  // namespace

AssetResponse serve_asset(const AssetTable& table, std::string_view host, std::string_view path) {
  if (host != "localhost") return text_response(404, "Not Found");
  std::string key = path.empty() || path == "/" ? std::string("/index.html") : AssetTable::key_for(path);
  try {
    auto body = table.get(key);
    if (!body) return text_response(404, fmt::format("Not Found: {}", key));
    return AssetResponse{200, std::string(AssetTable::content_type(key)), std::move(*body)};
  } catch (const std::exception& e) {
    return text_response(500, fmt::format("Internal Server Error: {}", e.what()));
  }
}

}  // namespace vorel
