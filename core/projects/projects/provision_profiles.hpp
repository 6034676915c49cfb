// The provisioning profiles of one project target as the product CLI lists
// them with `provision --list --output json`: each profile's name, the input
// fields of its form and whether it is the default. Pure functions over
// text; the run itself belongs to the caller.
//
//   auto profiles = projects::profiles_from_output(stdout_bytes);  // never fails
//   nlohmann::ordered_json page_form = profiles;
//
// The reply is the first JSON object in the output; only its members
// `profiles` (an array of profiles; absent: none) and `default` (a text
// naming the default profile; anything else is ignored) are read. Keys are
// matched exactly, unknown keys ignored, a key given twice in one object
// keeps its last value, a value of another type than stated is an error, and
// one bad profile or field spoils the whole list.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json/reader.hpp"

namespace core::projects {

// One input field of a profile's form. Absent or null optional values read
// as none; `required` absent reads as false.
struct ProfileField {
  // Also the key under which an entered value is stored and passed on.
  std::string name;
  std::optional<std::string> type;  // the kind of input, passed through
  std::optional<std::string> label;
  std::optional<std::string> description;
  bool required = false;
  // The value the form starts from, any JSON value; null means none.
  nlohmann::json default_value;

  bool operator==(const ProfileField&) const = default;
};

// One provisioning profile. `fields` absent reads as none, `is_default`
// absent as false.
struct DiscoveredProfile {
  std::string name;
  std::vector<ProfileField> fields;
  bool is_default = false;

  bool operator==(const DiscoveredProfile&) const = default;
};

// Every key always (null for none), `default` unchanged whatever its type.
void to_json(nlohmann::ordered_json& j, const ProfileField& v);
// `name`, `fields`, and `is_default` only when true.
void to_json(nlohmann::ordered_json& j, const DiscoveredProfile& v);

// The profiles of the output's first JSON object (cut out with
// extract_first_json_object from the output decoded as UTF-8, invalid
// sequences replaced), in the CLI's order. A `default` text sets each
// profile's is_default to whether its name equals the text byte for byte;
// otherwise each keeps its own. Empty when there is no object, it is not
// valid JSON, `profiles` is not an array or any profile or field is invalid.
std::vector<DiscoveredProfile> profiles_from_output(std::string_view output);

}  // namespace core::projects

namespace core::json {

template <>
struct Reader<projects::ProfileField> {
  static projects::ProfileField read(const nlohmann::json& v);
};
template <>
struct Reader<projects::DiscoveredProfile> {
  static projects::DiscoveredProfile read(const nlohmann::json& v);
};

}  // namespace core::json
