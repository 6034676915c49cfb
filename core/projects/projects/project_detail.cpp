/*
 * Turns the CLI's detail reply into a ProjectDetail and writes that record back as ordered JSON.
 * The way in is project_detail_from_output: it parses the text, lets locate_detail pick the value
 * that holds the detail, and decodes it through Reader<ProjectDetail>, which reaches the readers
 * of the nested records. The way out is the to_json overloads, which the JSON library finds by
 * argument type. A field added to a record therefore needs its line in both the reader and the
 * writer.
 */
#include "core/projects/projects/project_detail.hpp"

#include <fmt/format.h>

#include "core/foundation/json/document.hpp"
#include "core/foundation/json/object_writer.hpp"

namespace core::projects {

void to_json(nlohmann::ordered_json& j, const ExtensionRef& v) {
  json::ObjectWriter(j)
      .member("name", v.name)
      .member("enabled", v.enabled)
      .member("defined", v.defined)
      .member("node_path", v.node_path);
}

// The vector of ExtensionRef is written through the overload above, so each nested reference keeps
// its own key order.
void to_json(nlohmann::ordered_json& j, const RuntimeDetail& v) {
  json::ObjectWriter(j)
      .member("name", v.name)
      .member("node_path", v.node_path)
      .member("extensions", v.extensions)
      .member("packages", v.packages);
}

void to_json(nlohmann::ordered_json& j, const ExtensionDetail& v) {
  json::ObjectWriter(j)
      .member("name", v.name)
      .member("node_path", v.node_path)
      .member("types", v.types)
      .member("packages", v.packages)
      .member("enable_services", v.enable_services)
      .member("used_by_runtimes", v.used_by_runtimes);
}

void to_json(nlohmann::ordered_json& j, const SdkDetail& v) {
  json::ObjectWriter(j).member("image", v.image).member("packages", v.packages);
}

void to_json(nlohmann::ordered_json& j, const ProjectDetail& v) {
  json::ObjectWriter(j).member("runtimes", v.runtimes).member("extensions", v.extensions).member("sdk", v.sdk);
}

// The result refers into `reply` and copies nothing, so the caller must keep the reply alive while
// using it.
const nlohmann::json& locate_detail(const nlohmann::json& reply) {
  // An array, number or null goes back unchanged, and the record reader then rejects it with its
  // type: `[1]` ends as "invalid type: sequence".
  if (reply.is_object()) {
    for (const char* member : {"detail", "project_detail"})
      if (auto it = reply.find(member); it != reply.end()) return *it;
  }
  return reply;
}

ProjectDetail project_detail_from_output(std::string_view output) {
  // Declared outside both try blocks because the second one decodes from a reference into it.
  json::Document doc;
  try {
    doc = json::parse_document(output);
  } catch (const json::Error& e) {
    throw ProjectDetailError(fmt::format("parse config show --detail output: {}", e.what()));
  }
  try {
    // The record is returned by value, so nothing of it depends on `doc` once the function ends.
    return json::read<ProjectDetail>(locate_detail(doc.value));
  } catch (const json::Error& e) {
    throw ProjectDetailError(fmt::format("decode project detail: {}", e.what()));
  }
}

}  // namespace core::projects

namespace core::json {

using namespace core::projects;
using Strings = std::vector<std::string>;

ExtensionRef Reader<ExtensionRef>::read(const nlohmann::json& v) {
  // The text is what a type error says was expected, as in "expected struct ExtensionRef".
  const ObjectReader r(v, "struct ExtensionRef");
  // Braced initializers run in the order written, so with several bad fields the first one in
  // record order is the one reported.
  return {.name = r.required<std::string>("name"),
          .enabled = r.required<bool>("enabled"),
          .defined = r.required<bool>("defined"),
          .node_path = r.required<std::optional<std::string>>("node_path")};
}

RuntimeDetail Reader<RuntimeDetail>::read(const nlohmann::json& v) {
  const ObjectReader r(v, "struct RuntimeDetail");
  return {.name = r.required<std::string>("name"),
          .node_path = r.required<std::string>("node_path"),
          .extensions = r.required<std::vector<ExtensionRef>>("extensions"),
          .packages = r.required<Strings>("packages")};
}

ExtensionDetail Reader<ExtensionDetail>::read(const nlohmann::json& v) {
  const ObjectReader r(v, "struct ExtensionDetail");
  return {.name = r.required<std::string>("name"),
          .node_path = r.required<std::string>("node_path"),
          .types = r.required<Strings>("types"),
          .packages = r.required<Strings>("packages"),
          .enable_services = r.required<Strings>("enable_services"),
          .used_by_runtimes = r.required<Strings>("used_by_runtimes")};
}

SdkDetail Reader<SdkDetail>::read(const nlohmann::json& v) {
  const ObjectReader r(v, "struct SdkDetail");
  return {.image = r.required<std::optional<std::string>>("image"), .packages = r.required<Strings>("packages")};
}

ProjectDetail Reader<ProjectDetail>::read(const nlohmann::json& v) {
  const ObjectReader r(v, "struct ProjectDetail");
  // `{"Runtimes":[],"runtimes":[]}` passes this line and fails on the next, with "missing field
  // `extensions`".
  return {.runtimes = r.required<std::vector<RuntimeDetail>>("runtimes"),
          .extensions = r.required<std::vector<ExtensionDetail>>("extensions"),
          .sdk = r.required<std::optional<SdkDetail>>("sdk")};
}

}  // namespace core::json
