// The deep structure of one project's `lunaric.yaml` as the product CLI
// reports it with `config show --detail --output json`: the runtimes with
// the extensions each references, the extensions declared at the top level
// and the SDK section. The same JSON form is read from the CLI and written to
// the pages. Pure functions over text; the run itself belongs to the caller.
//
//   ProjectDetail d = projects::project_detail_from_output(stdout_bytes);  // ProjectDetailError
//   nlohmann::ordered_json page_form = d;
//
// Reading: keys matched exactly, unknown keys ignored at every level, a key
// given twice in one object counts once with its last value, a required key
// that is missing fails with "missing field `name`", a value of another type
// with "invalid type: integer `1`, expected a string" (core/foundation/json/error.hpp).
// Writing: every key, in the order of the records below, null for an absent
// optional value.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/base/error.hpp"
#include "core/foundation/json/reader.hpp"

namespace core::projects {

// One reference from a runtime to an extension.
struct ExtensionRef {
  std::string name;
  bool enabled = false;
  // The project file has a top-level extension of this name (false marks a
  // dangling reference).
  bool defined = false;
  std::optional<std::string> node_path;  // absent or null: none

  bool operator==(const ExtensionRef&) const = default;
};

// One runtime of the project.
struct RuntimeDetail {
  std::string name;
  std::string node_path;
  std::vector<ExtensionRef> extensions;
  std::vector<std::string> packages;

  bool operator==(const RuntimeDetail&) const = default;
};

// One extension declared at the top level.
struct ExtensionDetail {
  std::string name;
  std::string node_path;
  std::vector<std::string> types;
  std::vector<std::string> packages;
  std::vector<std::string> enable_services;
  std::vector<std::string> used_by_runtimes;  // runtimes that reference it

  bool operator==(const ExtensionDetail&) const = default;
};

// The SDK section.
struct SdkDetail {
  std::optional<std::string> image;  // absent or null: none
  std::vector<std::string> packages;

  bool operator==(const SdkDetail&) const = default;
};

// The root: every member required except `sdk` (absent or null: none).
struct ProjectDetail {
  std::vector<RuntimeDetail> runtimes;
  std::vector<ExtensionDetail> extensions;
  std::optional<SdkDetail> sdk;

  bool operator==(const ProjectDetail&) const = default;
};

// A reply that gave no detail; what() is the text the page shows.
class ProjectDetailError : public core::Error {
 public:
  using core::Error::Error;
};

void to_json(nlohmann::ordered_json& j, const ExtensionRef& v);
void to_json(nlohmann::ordered_json& j, const RuntimeDetail& v);
void to_json(nlohmann::ordered_json& j, const ExtensionDetail& v);
void to_json(nlohmann::ordered_json& j, const SdkDetail& v);
void to_json(nlohmann::ordered_json& j, const ProjectDetail& v);

// Where the detail sits in a reply: the member "detail" of an object that has
// one, else its member "project_detail", else the reply itself. A member
// that is present but null is taken.
const nlohmann::json& locate_detail(const nlohmann::json& reply);

// The whole output parsed as one JSON value (white space around it only; a
// repeated key keeps its last value), located and decoded. Throws
// ProjectDetailError:
//   "parse config show --detail output: {the JSON reader's text}"
//   "decode project detail: {the record reader's text}"
ProjectDetail project_detail_from_output(std::string_view output);

}  // namespace core::projects

namespace core::json {

template <>
struct Reader<projects::ExtensionRef> {
  static projects::ExtensionRef read(const nlohmann::json& v);
};
template <>
struct Reader<projects::RuntimeDetail> {
  static projects::RuntimeDetail read(const nlohmann::json& v);
};
template <>
struct Reader<projects::ExtensionDetail> {
  static projects::ExtensionDetail read(const nlohmann::json& v);
};
template <>
struct Reader<projects::SdkDetail> {
  static projects::SdkDetail read(const nlohmann::json& v);
};
template <>
struct Reader<projects::ProjectDetail> {
  static projects::ProjectDetail read(const nlohmann::json& v);
};

}  // namespace core::json
