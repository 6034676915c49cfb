// Unpacks an update: a gzip'd tar of an install directory, its entries named
// relative to that directory ("program", "./binaries/x"), into an empty
// directory. Only regular files, directories and relative symbolic links
// that stay inside are taken; anything else fails the whole unpacking:
//   "the update archive is damaged: {libarchive's text}"
//   "the update archive holds an absolute path: `{path}`"
//   "the update archive holds a path that climbs out of it: `{path}`"
//   "the update archive holds `{path}`, which is not a file, a directory or a symbolic link"
//   "the update archive's link `{path}` points outside it: `{target}`"
//   "the update archive writes through its link `{path}`"
//   "the update archive holds `{path}` twice"
//   "the update archive is larger than {n} bytes unpacked" / "holds more than {n} entries"
// File modes keep their permission bits (no set-id bits); owners and times
// are not restored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/foundation/base/error.hpp"

namespace vorel::updater {

class ArchiveError : public core::Error {
 public:
  using core::Error::Error;
};

struct ExtractLimits {
  std::uint64_t max_bytes = std::uint64_t{16} << 30;
  std::uint64_t max_entries = 500000;
};

// From a readable descriptor positioned at the archive's start (read to its
// end, not closed) into `dest`, an existing empty directory.
void extract_tar_gz(int fd, const std::filesystem::path& dest, const ExtractLimits& limits = {});
// The same from bytes in memory.
void extract_tar_gz(std::string_view data, const std::filesystem::path& dest, const ExtractLimits& limits = {});

}  // namespace vorel::updater
