/*
 * Turns JSON text into the two update-check records in two steps. Each read function parses the
 * text and refuses repeats of the members it uses, then json::read hands the value to the matching
 * Reader specialisation, which picks the members out.
 */
#include "core/updates/updates/responses.hpp"

#include "core/foundation/json/document.hpp"

namespace core::updates {

GithubRelease read_github_release(std::string_view text) {
  const json::Document doc = json::parse_document(text);
  // Only an object can repeat a member. Other values go on to the reader, which refuses them by
  // type.
  if (doc.value.is_object()) doc.refuse_repeated("", {"tag_name"});
  return json::read<GithubRelease>(doc.value);
}

VmCheckResponse read_vm_check_response(std::string_view text) {
  const json::Document doc = json::parse_document(text);
  if (doc.value.is_object())
    doc.refuse_repeated("", {"remote", "channel", "installed", "released_at", "update_available"});
  return json::read<VmCheckResponse>(doc.value);
}

}  // namespace core::updates

namespace core::json {

updates::GithubRelease Reader<updates::GithubRelease>::read(const nlohmann::json& v) {
  const ObjectReader r(v, "struct GithubRelease");
  return {.tag_name = r.required<std::string>("tag_name")};
}

updates::VmCheckResponse Reader<updates::VmCheckResponse>::read(const nlohmann::json& v) {
  const ObjectReader r(v, "struct VmCheckResponse");
  // With an optional type, required accepts a missing or null member.
  return {
      .remote = r.required<std::optional<std::string>>("remote"),
      .channel = r.required<std::optional<std::string>>("channel"),
      .installed = r.required<std::optional<std::string>>("installed"),
      .released_at = r.required<std::optional<time::UtcTime>>("released_at"),
      .update_available = r.optional<bool>("update_available").value_or(false),
  };
}

}  // namespace core::json
