#include "provision_command.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "io.hpp"
#include "project_yaml.hpp"

namespace fake_lunaric {

namespace {

using Json = nlohmann::ordered_json;

int usage(const std::string& message) {
  write_all(2, "error: " + message + "\n");
  return 2;
}

int failure(const std::string& message) {
  write_all(2, "Error: " + message + "\n");
  return 1;
}

// {"profiles":[{"name":N,"fields":[]},...],"default":first}, without
// "default" when there is no profile.
Json profiles_reply(const Json& yaml) {
  Json profiles = Json::array();
  for (const auto& name : texts_at(yaml, "provision_profiles"))
    profiles.push_back({{"name", name}, {"fields", Json::array()}});
  Json reply = {{"profiles", profiles}};
  if (!profiles.empty()) reply["default"] = profiles.front().at("name");
  return reply;
}

int provision_list(const Args& rest, const Settings& settings) {
  bool list = false;
  std::optional<std::string> config, target, output;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--list") {
      list = true;
    } else if (rest[i] == "--config" && i + 1 < rest.size()) {
      config = rest[++i];
    } else if (rest[i] == "--target" && i + 1 < rest.size()) {
      target = rest[++i];
    } else if (rest[i] == "--output" && i + 1 < rest.size()) {
      output = rest[++i];
    } else {
      return usage("unexpected argument '" + rest[i] + "' for provision");
    }
  }
  if (!list || !config || !target || output != "json")
    return usage("provision needs --list --config FILE --target T --output json");

  if (auto ms = settings.number("provision.delay.ms", 0); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  const int code = static_cast<int>(settings.number("provision.exit", 0));
  if (auto text = settings.text("provision.output")) {
    write_all(1, decode_escapes(*text));
    return code;
  }

  std::ifstream in(*config, std::ios::binary);
  if (!in) return failure("failed to read " + *config + ": " + std::strerror(errno));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json yaml;
  try {
    yaml = parse_yaml(text);
  } catch (const YamlError& e) {
    return failure("failed to parse " + *config + ": " + e.what());
  }
  write_all(1, profiles_reply(yaml).dump(2) + "\n");
  return code;
}

}  // namespace

Family provision_family() {
  return {
      .commands = {{{"provision"}, provision_list}},
      .settings = {{"provision.exit", SettingKind::Number},
                   {"provision.delay.ms", SettingKind::Number},
                   {"provision.output", SettingKind::Text}},
  };
}

}  // namespace fake_lunaric
