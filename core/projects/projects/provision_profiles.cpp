/*
 * Turns the raw output of the provisioning command into profiles and writes them out again as
 * JSON. `profiles_from_output` decodes the bytes, cuts out the first object and reads it through
 * the `Reader` specialisations at the end, the profile's reader relying on the field's for its
 * list. The `to_json` overloads nest the same way in the other direction.
 */
#include "core/projects/projects/provision_profiles.hpp"

#include "core/foundation/base/text.hpp"
#include "core/foundation/json/document.hpp"
#include "core/foundation/json/object_writer.hpp"
#include "core/projects/projects/config_reply.hpp"

namespace core::projects {

void to_json(nlohmann::ordered_json& j, const ProfileField& v) {
  json::ObjectWriter(j)
      .member("name", v.name)
      .member("type", v.type)
      .member("label", v.label)
      .member("description", v.description)
      .member("required", v.required)
      .member("default", nlohmann::ordered_json(v.default_value));
}

void to_json(nlohmann::ordered_json& j, const DiscoveredProfile& v) {
  json::ObjectWriter(j).member("name", v.name).member("fields", v.fields).flag("is_default", v.is_default);
}

std::vector<DiscoveredProfile> profiles_from_output(std::string_view output) {
  const std::string text = text::utf8_lossy(output);
  const auto object = extract_first_json_object(text);
  if (!object) return {};
  try {
    const json::Document doc = json::parse_document(*object);
    const json::ObjectReader reply(doc.value);
    auto profiles =
        reply.optional<std::vector<DiscoveredProfile>>("profiles").value_or(std::vector<DiscoveredProfile>{});
    // `get_ref` throws on a value that is not a string, so the type is tested first; a numeric or
    // null `default` leaves the flags alone.
    if (const auto* chosen = reply.find("default"); chosen && chosen->is_string()) {
      const auto& name = chosen->get_ref<const std::string&>();
      // Overwrites the flag both ways: with the text "usb", an `sd` that called itself the default
      // loses the mark, and a text that matches no name clears them all.
      for (auto& p : profiles) p.is_default = p.name == name;
    }
    return profiles;
  } catch (const json::Error&) {
    return {};
  }
}

}  // namespace core::projects

namespace core::json {

using namespace core::projects;

ProfileField Reader<ProfileField>::read(const nlohmann::json& v) {
  const ObjectReader r(v, "struct ProfileField");
  // The three texts are required members of an optional type, so absent and null both give none;
  // `required` has no such leave, and a null there fails the whole reply.
  return {.name = r.required<std::string>("name"),
          .type = r.required<std::optional<std::string>>("type"),
          .label = r.required<std::optional<std::string>>("label"),
          .description = r.required<std::optional<std::string>>("description"),
          .required = r.optional<bool>("required").value_or(false),
          .default_value = r.optional<nlohmann::json>("default").value_or(nullptr)};
}

DiscoveredProfile Reader<DiscoveredProfile>::read(const nlohmann::json& v) {
  const ObjectReader r(v, "struct DiscoveredProfile");
  return {.name = r.required<std::string>("name"),
          .fields = r.optional<std::vector<ProfileField>>("fields").value_or(std::vector<ProfileField>{}),
          .is_default = r.optional<bool>("is_default").value_or(false)};
}

}  // namespace core::json
