// One whole Brotli stream in, the bytes it encodes out. Shared by the asset
// table and the build-time packer, so it depends on libbrotlidec alone.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace vorel {

// Decodes `stream` whole; the decoded size need not be known. Nothing when
// the stream is corrupt, truncated or followed by stray bytes.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

}  // namespace vorel
