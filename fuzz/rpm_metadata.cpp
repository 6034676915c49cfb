// A package feed's RPM metadata: the input read both as repodata/repomd.xml
// and as primary.xml, with each package's list row, detail and JSON made as
// the pages get them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/packages/package_repo/metadata.hpp"

using namespace core::package_repo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    parse_repomd(bytes);
  } catch (const MetadataError&) {
  }
  try {
    const auto packages = parse_primary(bytes);
    if (packages.size() > kMaxFeedPackages) std::abort();
    for (const auto& p : packages) {
      if (p.name.empty()) std::abort();
      nlohmann::ordered_json row = p.to_feed("base");
      nlohmann::ordered_json detail = p.to_detail("base");
      row.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      detail.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
  } catch (const MetadataError&) {
  }
  // A reference's name: the text up to the first ";", as the reader cuts it.
  resolve_general_ref(bytes.substr(0, bytes.find(';')));
  return 0;
}
