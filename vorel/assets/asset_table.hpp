// The front-end files built into the program: a fixed table of entries, each
// a key (the file's path under the front-end directory, with a leading "/")
// and the file's bytes as one Brotli stream. A file is found by exact key and
// decompressed whole on every request; nothing unpacked is cached.
//
// The table is generated at build time by `vorel_embed_assets` (see
// vorel/tools/embed_assets.cmake), which defines a function returning it:
//
//   vorel::AssetTable dist_assets();              // generated
//   auto page = dist_assets().get("index.html");  // the bytes, or nothing
//
// Read-only after construction: safe to use from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/base/error.hpp"

namespace vorel {

// One file of the table. `data` points at static storage that outlives the
// table (the program image, for a generated table).
struct AssetEntry {
  std::string_view key;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

// A stored stream that does not decode: the program image is damaged.
class AssetError : public core::Error {
 public:
  using core::Error::Error;
};

class AssetTable {
 public:
  AssetTable() = default;
  // Entries in any order; the first of two equal keys wins.
  // `csp_digests`: the quoted "sha256-..." source expressions of inline
  // scripts, for a content security policy; carried, never interpreted here.
  explicit AssetTable(std::span<const AssetEntry> entries, std::vector<std::string> csp_digests = {});

  // The file's bytes, or nothing when no entry has the key of `path`
  // ("index.html" and "/index.html" name the same entry). Throws AssetError
  // when the stored stream is corrupt.
  std::optional<std::string> get(std::string_view path) const;
  bool contains(std::string_view path) const;

  // Every key, in ascending byte order.
  std::vector<std::string> keys() const;
  std::size_t size() const { return entries_.size(); }

  const std::vector<std::string>& csp_digests() const { return csp_digests_; }

  // The key of a page path: "/" in front unless it already begins at the root.
  static std::string key_for(std::string_view path);

  // The content type for a key or path, by its extension (case-insensitive):
  // text types carry "; charset=utf-8"; unknown ones are
  // "application/octet-stream".
  static std::string_view content_type(std::string_view key);

 private:
  const AssetEntry* find(std::string_view path) const;

  std::vector<AssetEntry> entries_;  // sorted by key
  std::vector<std::string> csp_digests_;
};

}  // namespace vorel
