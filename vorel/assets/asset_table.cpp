/*
 * Looks up compressed files by path in a sorted table and unpacks them on demand. The constructor
 * sorts the entries and removes duplicates, which find relies on for its binary search; contains
 * and get both go through find. Paths are brought to a form with a leading slash first. Content
 * types come from the extension alone, without looking at the table.
 */
#include "vorel/assets/asset_table.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "vorel/assets/brotli_stream.hpp"

namespace vorel {

namespace {

bool key_less(const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; }

// The extension of the last path segment, without the dot; empty for a name
// without one and for a dot-file such as ".gitkeep".
std::string_view extension_of(std::string_view path) {
  auto name = path.substr(path.rfind('/') + 1);  // npos + 1 == 0: the whole path
  // Only the last dot counts: "/lib.d/app.min.js" gives "js", and "/lib.d/readme" gives nothing
  // because the directory is cut off first.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Folds only A to Z, so the result does not depend on the locale: "PNG" equals "png".
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kContentTypes{{
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"json", "application/json"},
    {"wasm", "application/wasm"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"mp4", "video/mp4"},
    {"woff2", "font/woff2"},
}};

}  // namespace

AssetTable::AssetTable(std::span<const AssetEntry> entries, std::vector<std::string> csp_digests)
    : entries_(entries.begin(), entries.end()), csp_digests_(std::move(csp_digests)) {
  // The sort is stable, so entries with equal keys keep the order they were given in and the erase
  // below keeps the first. Given "/b", "/a" and a second "/b", the table holds "/a" and the first
  // "/b".
  std::stable_sort(entries_.begin(), entries_.end(), key_less);
  auto equal_keys = [](const AssetEntry& a, const AssetEntry& b) { return a.key == b.key; };
  entries_.erase(std::unique(entries_.begin(), entries_.end(), equal_keys), entries_.end());
}

// Puts a slash in front when there is none: "index.html" and "/index.html" give the same key, and
// an empty path gives "/".
std::string AssetTable::key_for(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::string key;
  key.reserve(path.size() + 1);
  key += '/';
  key += path;
  return key;
}

const AssetEntry* AssetTable::find(std::string_view path) const {
  auto key = key_for(path);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, const std::string& k) { return e.key < k; });
  // lower_bound stops at the first key not less than the wanted one, which may be a different key
  // or the end.
  if (it == entries_.end() || it->key != key) return nullptr;
  // Points into the table's own vector, so it is valid only while the table lives.
  return &*it;
}

bool AssetTable::contains(std::string_view path) const { return find(path) != nullptr; }

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (!entry) return std::nullopt;
  auto bytes = brotli_decompress({entry->data, entry->size});
  // A missing asset is an ordinary empty result, but an entry that cannot be unpacked means
  // damaged data, so it throws.
  if (!bytes) throw AssetError(fmt::format("the stored stream of asset {} does not decode", entry->key));
  return bytes;
}

std::vector<std::string> AssetTable::keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  // The keys come out in sorted order, without duplicates.
  for (const auto& e : entries_) keys.emplace_back(e.key);
  return keys;
}

std::string_view AssetTable::content_type(std::string_view key) {
  auto ext = extension_of(key);
  for (const auto& [e, type] : kContentTypes)
    if (ascii_iequals(ext, e)) return type;
  // Covers unknown extensions as well as names without one.
  return "application/octet-stream";
}

}  // namespace vorel
