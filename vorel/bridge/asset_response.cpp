/*
 * Answers a request in a fixed order: the host is checked, the path becomes a table key, and the
 * entry is unpacked. A stream that does not decode turns into a 500 response here, so callers see
 * a status and not the table's exception.
 */
#include "vorel/bridge/asset_response.hpp"

#include <fmt/format.h>

namespace vorel {

namespace {

AssetResponse text_response(int status, std::string body) {
  return AssetResponse{status, "text/plain; charset=utf-8", std::move(body)};
}

constexpr std::string_view kLocalhost = "localhost";

}  // namespace

bool is_asset_host(std::string_view host) {
  if (host == kLocalhost) return true;
  // At least one character and a dot must precede "localhost": ".localhost" has 10 characters
  // where 11 are needed. This also keeps front() and back() below from reading an empty name.
  if (!host.ends_with(kLocalhost) || host.size() < kLocalhost.size() + 2) return false;
  std::string_view name = host.substr(0, host.size() - kLocalhost.size());
  if (!name.ends_with('.')) return false;
  name.remove_suffix(1);
  if (name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view host, std::string_view path) {
  if (!is_asset_host(host)) return text_response(404, "Not Found");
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
