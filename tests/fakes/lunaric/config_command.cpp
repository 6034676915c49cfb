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

namespace fake_lunaric {

namespace {

using Json = nlohmann::ordered_json;

// A line of lunaric.yaml the subset cannot read.
struct YamlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Line {
  std::size_t indent;
  std::string text;  // without indentation, comment and trailing blanks
  std::size_t number;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The text before a "#" that starts a comment (at the start or after a
// blank, outside quotes).
std::string_view without_comment(std::string_view s) {
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#' && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t')) {
      return s.substr(0, i);
    }
  }
  return s;
}

std::vector<Line> lines_of(const std::string& text) {
  std::vector<Line> out;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view raw(text.data() + start, end - start);
    ++number;
    start = end + 1;
    std::size_t indent = 0;
    while (indent < raw.size() && raw[indent] == ' ') ++indent;
    std::string_view body = trim(without_comment(raw.substr(indent)));
    if (!body.empty()) out.push_back({indent, std::string(body), number});
  }
  return out;
}

// A scalar: "double" (with \" and \\), 'single' ('' for '), or plain text.
std::string scalar_text(std::string_view s) {
  s = trim(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
      if (s[i] == '\\' && i + 2 < s.size()) ++i;
      out += s[i];
    }
    return out;
  }
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
    std::string out;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
      out += s[i];
      if (s[i] == '\'' && s[i + 1] == '\'') ++i;
    }
    return out;
  }
  return std::string(s);
}

// A scalar, or a flow list "[a, 'b', c]" of scalars.
Json value_of(std::string_view s) {
  s = trim(s);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    Json list = Json::array();
    std::string_view inner = trim(s.substr(1, s.size() - 2));
    char quote = 0;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= inner.size(); ++i) {
      if (i < inner.size()) {
        const char c = inner[i];
        if (quote) {
          if (c == quote) quote = 0;
          continue;
        }
        if (c == '"' || c == '\'') quote = c;
        if (c != ',') continue;
      }
      if (!inner.empty()) list.push_back(scalar_text(inner.substr(from, i - from)));
      from = i + 1;
    }
    return list;
  }
  return scalar_text(s);
}

bool is_item(const Line& line) { return line.text == "-" || line.text.starts_with("- "); }

// The position of the ":" that ends a mapping key, outside quotes.
std::size_t key_end(const Line& line) {
  char quote = 0;
  const std::string& t = line.text;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ':' && (i + 1 == t.size() || t[i + 1] == ' ')) {
      return i;
    }
  }
  throw YamlError("line " + std::to_string(line.number) + ": expected \"key: value\"");
}

Json block(const std::vector<Line>& lines, std::size_t& i, std::size_t indent);

// The value of "key:" with nothing after it: the deeper block that follows,
// a list at the key's own indentation, or null.
Json nested(const std::vector<Line>& lines, std::size_t& i, std::size_t indent) {
  if (i < lines.size() && lines[i].indent > indent) return block(lines, i, lines[i].indent);
  if (i < lines.size() && lines[i].indent == indent && is_item(lines[i])) return block(lines, i, indent);
  return nullptr;
}

// The mapping or list whose lines start at `indent`.
Json block(const std::vector<Line>& lines, std::size_t& i, std::size_t indent) {
  if (is_item(lines[i])) {
    Json list = Json::array();
    while (i < lines.size() && lines[i].indent == indent && is_item(lines[i])) {
      list.push_back(value_of(std::string_view(lines[i].text).substr(1)));
      ++i;
      if (i < lines.size() && lines[i].indent > indent)
        throw YamlError("line " + std::to_string(lines[i].number) + ": nested list items are not supported");
    }
    return list;
  }
  Json map = Json::object();
  while (i < lines.size() && lines[i].indent == indent && !is_item(lines[i])) {
    const Line& line = lines[i];
    const std::size_t colon = key_end(line);
    const std::string key = scalar_text(std::string_view(line.text).substr(0, colon));
    const std::string_view rest = trim(std::string_view(line.text).substr(colon + 1));
    ++i;
    map[key] = rest.empty() ? nested(lines, i, indent) : value_of(rest);
  }
  if (i < lines.size() && lines[i].indent > indent)
    throw YamlError("line " + std::to_string(lines[i].number) + ": unexpected indentation");
  return map;
}

Json parse_yaml(const std::string& text) {
  auto lines = lines_of(text);
  if (lines.empty()) return Json::object();
  std::size_t i = 0;
  if (lines[0].indent != 0) throw YamlError("line " + std::to_string(lines[0].number) + ": unexpected indentation");
  Json top = block(lines, i, 0);
  if (!top.is_object()) throw YamlError("the top level is not a mapping");
  if (i < lines.size()) throw YamlError("line " + std::to_string(lines[i].number) + ": unexpected indentation");
  return top;
}

// The member when it is an object, else an empty one.
Json object_at(const Json& map, const char* key) {
  if (!map.is_object() || !map.contains(key) || !map.at(key).is_object()) return Json::object();
  return map.at(key);
}

// A list of texts: a list, one text, or nothing.
Json texts_at(const Json& map, const char* key) {
  Json out = Json::array();
  if (!map.is_object() || !map.contains(key)) return out;
  const Json& v = map.at(key);
  if (v.is_string()) out.push_back(v);
  if (v.is_array())
    for (const auto& item : v)
      if (item.is_string()) out.push_back(item);
  return out;
}

// Copies the text members `keys` of `from` that are present.
Json picked(const Json& from, std::initializer_list<const char*> keys) {
  Json out = Json::object();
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
  if (v.is_object())
    for (const auto& [name, body] : v.items()) out.emplace_back(name, body.is_object() ? body : Json::object());
  if (v.is_array())
    for (const auto& name : v)
      if (name.is_string()) out.emplace_back(name.get<std::string>(), Json::object());
  return out;
}

Json plain_reply(const Json& yaml) {
  Json r = Json::object();
  if (yaml.contains("name") && yaml.at("name").is_string()) r["name"] = yaml.at("name");
  if (yaml.contains("distro")) r["distro"] = picked(object_at(yaml, "distro"), {"release", "channel"});
  if (yaml.contains("default_target") && yaml.at("default_target").is_string())
    r["default_target"] = yaml.at("default_target");
  if (yaml.contains("supported_targets")) {
    const Json& t = yaml.at("supported_targets");
    r["supported_targets"] = t.is_string() ? t : texts_at(yaml, "supported_targets");
  }
  Json runtimes = Json::array();
  for (const auto& [name, body] : runtimes_of(yaml)) {
    Json entry = {{"name", name}};
    entry.update(picked(body, {"target", "target_board", "version"}));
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

Json detail_reply(const Json& yaml) {
  const Json extensions = object_at(yaml, "extensions");
  const auto runtimes = runtimes_of(yaml);
  Json detail = Json::object();
  Json runtime_list = Json::array();
  for (const auto& [name, body] : runtimes) {
    Json refs = Json::array();
    for (const auto& [ext, enabled] : references_of(body)) {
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
    for (const auto& [runtime, runtime_body] : runtimes)
      for (const auto& ref : references_of(runtime_body))
        if (ref.first == name) {
          users.push_back(runtime);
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
    detail["sdk"] = nullptr;
  }
  return detail;
}

int usage(const std::string& message) {
  write_all(2, "error: " + message + "\n");
  return 2;
}

int failure(const std::string& message) {
  write_all(2, "Error: " + message + "\n");
  return 1;
}

int config_show(const Args& rest, const Settings& settings) {
  bool detail = false;
  std::string config = "lunaric.yaml";
  std::optional<std::string> output;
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
  if (output != "json") return usage("config show needs --output json");

  if (auto ms = settings.number("config.show.delay.ms", 0); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  const int code = static_cast<int>(settings.number("config.show.exit", 0));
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
    if (auto member = settings.text("config.show.detail-member")) reply = Json{{*member, std::move(reply)}};
  }
  write_all(1, reply.dump(2) + "\n");
  return code;
}

}  // namespace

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
