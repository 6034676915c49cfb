// The update channel. The release host and the public key are chosen when the
// program is configured (LUNARIC_UPDATE_HOST, LUNARIC_UPDATE_PUBKEY) and
// reach this file alone as compile definitions.
#include <string>

#include "foundation/context/context.hpp"

#ifndef LUNARIC_UPDATE_HOST
#error "LUNARIC_UPDATE_HOST is defined by the build"
#endif
#ifndef LUNARIC_UPDATE_PUBKEY
#error "LUNARIC_UPDATE_PUBKEY is defined by the build"
#endif

namespace app::context {

nlohmann::ordered_json updater_settings() {
  std::string endpoint = "https://";
  endpoint += LUNARIC_UPDATE_HOST;
  endpoint += kUpdateManifestPath;
  nlohmann::ordered_json section = nlohmann::ordered_json::object();
  section["active"] = true;
  section["endpoints"] = nlohmann::ordered_json::array({endpoint});
  // Base64 of a minisign public key file: its untrusted-comment line and its
  // key line. Every downloaded update must be signed with the matching key.
  section["pubkey"] = LUNARIC_UPDATE_PUBKEY;
  return section;
}

}  // namespace app::context
