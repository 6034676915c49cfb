/*
 * Answers the fake command line's "config show" by reading a project YAML file and printing it as
 * JSON, in a plain or a detailed form. config_show parses the arguments, applies the test
 * settings, then passes the parsed file to plain_reply or detail_reply. Both build on runtimes_of,
 * which evens out the two ways a file may list its runtimes. Settings can delay the answer,
 * replace its text, change the exit code or wrap the detailed reply. config_family is the entry
 * point that declares the command and its settings.
 */
#include "config_command.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "io.hpp"
#include "project_yaml.hpp"

namespace fake_lunaric {

namespace {

using Json = nlohmann::ordered_json;

// The member when it is an object, else an empty one.
Json object_at(const Json& map, const char* key) {
  if (!map.is_object() || !map.contains(key) || !map.at(key).is_object()) return Json::object();
  return map.at(key);
}

// Copies the text members `keys` of `from` that are present.
Json picked(const Json& from, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  // Members come out in the order of keys, not in the file's order, and one that is not text is
  // left out silently.
  for (const char* key : keys)
    if (from.contains(key) && from.at(key).is_string()) out[key] = from.at(key);
  return out;
}

// The runtimes as (name, body) pairs: a mapping of names to their
// settings, or a list of bare names.
std::vector<std::pair<std::string, Json>> runtimes_of(const Json& yaml) {
  std::vector<std::pair<std::string, Json>> out;
  if (!yaml.contains("runtimes")) return out;
  const Json& v = yaml.at("runtimes");
  // A runtime whose body is not a mapping, such as a name with nothing after it, gets an empty
  // object, so callers can look up members without checking the type.
  if (v.is_object())
    for (const auto& [name, body] : v.items()) out.emplace_back(name, body.is_object() ? body : Json::object());
  if (v.is_array())
    for (const auto& name : v)
      if (name.is_string()) out.emplace_back(name.get<std::string>(), Json::object());
  return out;
}

// Builds the summary form. Optional members appear only when the file has them, while runtimes and
// provision_profiles are set on each reply, even when empty.
Json plain_reply(const Json& yaml) {
  Json r = Json::object();
  if (yaml.contains("name") && yaml.at("name").is_string()) r["name"] = yaml.at("name");
  // Presence of the key decides: a distro that is not a mapping still appears, as an empty object.
  if (yaml.contains("distro")) r["distro"] = picked(object_at(yaml, "distro"), {"release", "channel"});
  if (yaml.contains("default_target") && yaml.at("default_target").is_string())
    r["default_target"] = yaml.at("default_target");
  if (yaml.contains("supported_targets")) {
    const Json& t = yaml.at("supported_targets");
    // A single text is passed on as text and not wrapped into a list, so a reader must accept both
    // forms.
    r["supported_targets"] = t.is_string() ? t : texts_at(yaml, "supported_targets");
  }
  Json runtimes = Json::array();
  for (const auto& [name, body] : runtimes_of(yaml)) {
    Json entry = {{"name", name}};
    entry.update(picked(body, {"target", "target_board", "version"}));
    // The comparison is with the text "true", and the result is a JSON boolean. A missing member
    // or another spelling gives false.
    entry["signing_enabled"] = body.contains("signing_enabled") && body.at("signing_enabled") == "true";
    runtimes.push_back(std::move(entry));
  }
  r["runtimes"] = std::move(runtimes);
  r["provision_profiles"] = texts_at(yaml, "provision_profiles");
  if (yaml.contains("connect")) r["connect"] = picked(object_at(yaml, "connect"), {"org", "project"});
  return r;
}

// A runtime's extension references: a list of names (all enabled) or a
// mapping of names to true or false.
std::vector<std::pair<std::string, bool>> references_of(const Json& runtime) {
  std::vector<std::pair<std::string, bool>> out;
  if (!runtime.contains("extensions")) return out;
  const Json& v = runtime.at("extensions");
  if (v.is_object())
    for (const auto& [name, enabled] : v.items()) out.emplace_back(name, enabled != "false");
  for (const auto& name : texts_at(runtime, "extensions")) out.emplace_back(name.get<std::string>(), true);
  return out;
}

// Builds the detailed form, which links runtimes and extensions both ways: each runtime lists its
// references, and each extension the runtimes that use it. The node_path values are dotted paths
// into the YAML, such as "runtimes.dev" for a runtime named dev.
Json detail_reply(const Json& yaml) {
  const Json extensions = object_at(yaml, "extensions");
  const auto runtimes = runtimes_of(yaml);
  Json detail = Json::object();
  Json runtime_list = Json::array();
  for (const auto& [name, body] : runtimes) {
    Json refs = Json::array();
    for (const auto& [ext, enabled] : references_of(body)) {
      // A runtime may name an extension that the top-level mapping lacks. It is still listed, with
      // defined false and a null node_path.
      const bool defined = extensions.contains(ext);
      refs.push_back({{"name", ext},
                      {"enabled", enabled},
                      {"defined", defined},
                      {"node_path", defined ? Json("extensions." + ext) : Json(nullptr)}});
    }
    runtime_list.push_back({{"name", name},
                            {"node_path", "runtimes." + name},
                            {"extensions", std::move(refs)},
                            {"packages", texts_at(body, "packages")}});
  }
  Json extension_list = Json::array();
  for (const auto& [name, body] : extensions.items()) {
    Json users = Json::array();
    // Only names are compared, so a runtime that has the extension disabled is listed as a user
    // too.
    for (const auto& [runtime, runtime_body] : runtimes)
      for (const auto& ref : references_of(runtime_body))
        if (ref.first == name) {
          users.push_back(runtime);
          // Stops at the first match, so a runtime naming the extension twice is listed once.
          break;
        }
    extension_list.push_back({{"name", name},
                              {"node_path", "extensions." + name},
                              {"types", texts_at(body, "types")},
                              {"packages", texts_at(body, "packages")},
                              {"enable_services", texts_at(body, "enable_services")},
                              {"used_by_runtimes", std::move(users)}});
  }
  detail["runtimes"] = std::move(runtime_list);
  detail["extensions"] = std::move(extension_list);
  if (yaml.contains("sdk")) {
    const Json sdk = object_at(yaml, "sdk");
    detail["sdk"] = {{"image", sdk.contains("image") && sdk.at("image").is_string() ? sdk.at("image") : Json(nullptr)},
                     {"packages", texts_at(sdk, "packages")}};
  } else {
    // Null means the file has no sdk key. An sdk without a text image gives an object whose image
    // is null instead.
    detail["sdk"] = nullptr;
  }
  return detail;
}

// Reports a bad command line: lowercase "error:" on standard error and exit code 2.
int usage(const std::string& message) {
  write_all(2, "error: " + message + "\n");
  return 2;
}

// Reports a failure while running: capitalised "Error:" on standard error and exit code 1, which
// lets callers tell it from a usage error.
int failure(const std::string& message) {
  write_all(2, "Error: " + message + "\n");
  return 1;
}

int config_show(const Args& rest, const Settings& settings) {
  bool detail = false;
  std::string config = "lunaric.yaml";
  std::optional<std::string> output;
  // An option that lacks its value falls through to the last branch, so a trailing --config is
  // reported as an unexpected argument. When an option is repeated, the last value wins.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--detail") {
      detail = true;
    } else if (rest[i] == "--config" && i + 1 < rest.size()) {
      config = rest[++i];
    } else if (rest[i] == "--output" && i + 1 < rest.size()) {
      output = rest[++i];
    } else {
      return usage("unexpected argument '" + rest[i] + "' for config show");
    }
  }
  // An unset optional differs from "json", so a missing --output is refused just like another
  // format.
  if (output != "json") return usage("config show needs --output json");

  // Comes after the argument checks, so usage errors answer without the delay.
  if (auto ms = settings.number("config.show.delay.ms", 0); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  // Used only once a reply has been written: a test can get full output together with a failing
  // code, while read and parse failures return 1 whatever is set here.
  const int code = static_cast<int>(settings.number("config.show.exit", 0));
  // Replaces the whole reply before the file is opened, so the config file need not exist. No
  // newline is added to the text.
  if (auto text = settings.text("config.show.output")) {
    write_all(1, decode_escapes(*text));
    return code;
  }

  std::ifstream in(config, std::ios::binary);
  if (!in) return failure("failed to read " + config + ": " + std::strerror(errno));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json yaml;
  try {
    yaml = parse_yaml(text);
  } catch (const YamlError& e) {
    return failure("failed to parse " + config + ": " + e.what());
  }
  Json reply = detail ? detail_reply(yaml) : plain_reply(yaml);
  if (detail) {
    // Nests the detailed reply under the configured name: with "data" the output is {"data":
    // {...}}. The plain reply ignores this setting.
    if (auto member = settings.text("config.show.detail-member")) reply = Json{{*member, std::move(reply)}};
  }
  write_all(1, reply.dump(2) + "\n");
  return code;
}

}  // namespace

// The setting names must match the strings config_show asks for, and each kind the accessor it
// uses, number or text.
Family config_family() {
  return {
      .commands = {{{"config", "show"}, config_show}},
      .settings = {{"config.show.exit", SettingKind::Number},
                   {"config.show.delay.ms", SettingKind::Number},
                   {"config.show.output", SettingKind::Text},
                   {"config.show.detail-member", SettingKind::Text}},
  };
}

}  // namespace fake_lunaric
