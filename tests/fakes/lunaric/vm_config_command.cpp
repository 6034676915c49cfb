/*
 * Answers `get` and `set` of a few VM settings from one JSON file under the home directory, laid
 * over a table of defaults that also decides which keys are accepted. A get reads the file and
 * falls back to the default. A set rereads the whole file, changes one key and writes everything
 * back, so the other keys survive. Both check their arguments before the scenario's delay, so a
 * usage error comes at once with exit code 2.
 */
#include "vm_config_command.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "io.hpp"

namespace fake_lunaric {

namespace {

namespace fs = std::filesystem;

// The keys and their values before any `set`.
const std::map<std::string, std::uint32_t, std::less<>>& defaults() {
  static const std::map<std::string, std::uint32_t, std::less<>> table{
      {"runtime.cpus", 4},
      {"runtime.memory_mib", 4096},
      {"idle.hibernate_after_secs", 60},
  };
  return table;
}

// With HOME unset or empty the path starts at the root directory.
fs::path state_file() {
  auto home = env("HOME");
  return fs::path(home && !home->empty() ? *home : "/") / ".lunaric" / "fake-cli" / "vm-config.json";
}

// The stored values; a missing or unreadable file holds none.
nlohmann::json stored() {
  std::ifstream in(state_file());
  if (!in) return nlohmann::json::object();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parsing with exceptions off turns broken text into a discarded value, which is not an object
  // and so counts as nothing stored, as does valid JSON such as `[1]`.
  auto value = nlohmann::json::parse(text, nullptr, false);
  return value.is_object() ? value : nlohmann::json::object();
}

int usage(const std::string& message) {
  write_all(2, "error: " + message + "\n");
  return 2;
}

void delay(const Settings& settings) {
  if (auto ms = settings.number("config.delay.ms", 0); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int config_get(const Args& rest, const Settings& settings) {
  if (rest.size() != 3 || rest[1] != "--output" || rest[2] != "json")
    return usage("usage: lunaric vm config get <KEY> --output json");
  const std::string& key = rest[0];
  auto known = defaults().find(key);
  if (known == defaults().end()) return usage("unknown VM configuration key '" + key + "'");
  delay(settings);
  // The scenario's text replaces the whole reply: the file is not read and no line feed is added.
  if (auto output = settings.text("config.get.output")) {
    write_all(1, decode_escapes(*output));
  } else {
    auto values = stored();
    nlohmann::json reply = {{"key", key}, {"value", values.value(key, known->second)}};
    write_all(1, reply.dump() + "\n");
  }
  // The exit code is applied after the output, so a full reply can still come with a failure.
  return static_cast<int>(settings.number("config.get.exit", 0));
}

int config_set(const Args& rest, const Settings& settings) {
  if (rest.size() != 2) return usage("usage: lunaric vm config set <KEY> <VALUE>");
  const std::string& key = rest[0];
  if (defaults().find(key) == defaults().end()) return usage("unknown VM configuration key '" + key + "'");
  std::uint32_t value = 0;
  const std::string& text = rest[1];
  // Parsing must use up the whole text: `12abc` stops at `a`, `-1` and `+5` do not start with a
  // digit, and `4294967296` is out of range, so all are refused.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return usage("invalid value '" + text + "' for '" + key + "': expected an unsigned 32-bit integer");
  delay(settings);
  // A chosen failure returns before the write, leaving the stored values as they were.
  if (auto code = settings.number("config.set.exit", 0); code != 0) return static_cast<int>(code);
  auto values = stored();
  values[key] = value;
  fs::create_directories(state_file().parent_path());
  write_file_whole(state_file().string(), values.dump(2) + "\n");
  return 0;
}

}  // namespace

Family vm_config_family() {
  return {
      .commands = {{{"vm", "config", "get"}, config_get}, {{"vm", "config", "set"}, config_set}},
      .settings = {{"config.get.exit", SettingKind::Number},
                   {"config.set.exit", SettingKind::Number},
                   {"config.delay.ms", SettingKind::Number},
                   {"config.get.output", SettingKind::Text}},
  };
}

}  // namespace fake_lunaric
