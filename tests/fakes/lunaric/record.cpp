#include "record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "io.hpp"

extern char** environ;

namespace fake_lunaric {

namespace {

// Names listed in the `record.env` setting (comma-separated) are recorded
// with null when unset; every LUNARIC_* variable that is set is recorded too.
nlohmann::json recorded_env(const Settings& settings) {
  nlohmann::json out = nlohmann::json::object();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (entry.substr(0, 8) == "LUNARIC_") out[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  if (auto names = settings.text("record.env")) {
    std::string_view rest = *names;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string name(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (name.empty()) continue;
      auto value = env(name.c_str());
      out[name] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    }
  }
  return out;
}

}  // namespace

Family record_family() {
  return {.commands = {},
          .settings = {{"record", SettingKind::Text}, {"record.env", SettingKind::Text}}};
}

void record_invocation(const char* program, const Args& args, const Settings& settings) {
  auto file = settings.text("record");
  if (!file || file->empty()) return;
  char cwd[PATH_MAX];
  nlohmann::json line = {
      {"program", program},    {"args", args},      {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""},
      {"env", recorded_env(settings)}, {"pid", ::getpid()},
  };
  // Bytes that are not UTF-8 become U+FFFD rather than failing the record.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // One write on an O_APPEND descriptor: concurrent invocations never interleave.
  int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    write_all(2, "fake lunaric: cannot open record file " + *file + ": " + std::strerror(errno) + "\n");
    return;
  }
  write_all(fd, text);
  ::close(fd);
}

}  // namespace fake_lunaric
