// A stand-in for the `docker` client, for machines without a container
// engine. It answers `ps`, `events` and `rm` in the real client's formats from
// a state file and a script (`rm` ends its options at "--", as the real client
// does):
//
//   FAKE_DOCKER_STATE   JSON array of containers as `docker ps --format
//                       '{{json .}}'` prints them (a string element is
//                       printed as it is, for malformed lines)
//   FAKE_DOCKER_LOG     each run appends {"t_ms":<unix ms>,"pid":..,"args":[...]}
//   FAKE_DOCKER_EVENTS  script for `events`: "<delay ms> <line>" prints the
//                       line after the delay, "exit <code>" ends; after the
//                       script the command waits until killed (or until its
//                       reader has gone)
//   FAKE_DOCKER_EVENTS_RATE  "N:T": N events a second for T seconds instead,
//                       then {"t_ms":..,"emitted":N*T} in the log
//   FAKE_DOCKER_PS_EXIT  `ps` fails with this status and the daemon error
//   FAKE_DOCKER_RM_EXIT  `rm` fails with this status and prints nothing
//   FAKE_DOCKER_VERSION_EXIT  `version` fails with this status and the daemon
//                       error (otherwise it prints "27.0.0" for
//                       `--format {{.Server.Version}}`)
//   FAKE_DOCKER_VERSION_DELAY_MS  `version` sleeps this long first
//
// `ps -q` prints the ids only; `--filter name=^PREFIX` keeps the containers
// whose Names begin with PREFIX. `stop [-t N] ID...` prints each id and
// marks the container "exited" in the state file.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const char* env(const char* name) { return std::getenv(name); }

long long unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void append_log(const json& entry) {
  const char* path = env("FAKE_DOCKER_LOG");
  if (!path) return;
  std::string line = entry.dump() + "\n";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

json load_state() {
  const char* path = env("FAKE_DOCKER_STATE");
  if (!path) return json::array();
  std::ifstream in(path);
  if (!in) return json::array();
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::parse(ss.str(), nullptr, false);
  return v.is_array() ? v : json::array();
}

void save_state(const json& state) {
  const char* path = env("FAKE_DOCKER_STATE");
  if (!path) return;
  std::string tmp = std::string(path) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << state.dump(2) << "\n";
  }
  fs::rename(tmp, path);
}

[[noreturn]] void fail(int code, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(code);
}

[[noreturn]] void unknown_flag(const std::string& cmd, const std::string& flag) {
  fail(125, "unknown flag: " + flag + "\nSee 'docker " + cmd + " --help'.");
}

// Like the real client, `events` runs until it is killed; a stand-in left
// behind by a reader that has gone also ends then.
[[noreturn]] void wait_until_killed() {
  for (;;) {
    pollfd p{STDOUT_FILENO, 0, 0};
    if (::poll(&p, 1, -1) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) std::exit(0);
  }
}

// Reads "--name value" or "--name=value"; true when `args[i]` was that flag.
bool flag_value(const std::vector<std::string>& args, std::size_t& i, const std::string& name, std::string& out,
                const std::string& cmd) {
  if (args[i] == name) {
    if (i + 1 >= args.size()) fail(125, "flag needs an argument: " + name + "\nSee 'docker " + cmd + " --help'.");
    out = args[++i];
    return true;
  }
  if (args[i].rfind(name + "=", 0) == 0) {
    out = args[i].substr(name.size() + 1);
    return true;
  }
  return false;
}

std::string field(const json& c, const char* key) {
  auto it = c.find(key);
  return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int cmd_ps(const std::vector<std::string>& args) {
  bool no_trunc = false, all = false, quiet = false;
  std::string format, filter;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--no-trunc") no_trunc = true;
    else if (args[i] == "-a" || args[i] == "--all") all = true;
    else if (args[i] == "-q" || args[i] == "--quiet") quiet = true;
    else if (flag_value(args, i, "--filter", filter, "ps")) {
    } else if (flag_value(args, i, "--format", format, "ps")) {
    } else if (!args[i].empty() && args[i][0] == '-') unknown_flag("ps", args[i]);
    else fail(1, "\"docker ps\" accepts no arguments.\nSee 'docker ps --help'.");
  }
  if (const char* code = env("FAKE_DOCKER_PS_EXIT"))
    fail(std::atoi(code), "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?");
  if (!format.empty() && format != "{{json .}}") fail(1, "fake docker: only the format {{json .}} is supported");
  std::string name_prefix;
  if (!filter.empty()) {
    if (filter.rfind("name=^", 0) != 0) fail(1, "fake docker: only the filter name=^PREFIX is supported");
    name_prefix = filter.substr(6);
  }
  if (format.empty() && !quiet) std::printf("CONTAINER ID   IMAGE     COMMAND   CREATED   STATUS    PORTS     NAMES\n");
  for (auto c : load_state()) {
    if (!name_prefix.empty() && (!c.is_object() || field(c, "Names").rfind(name_prefix, 0) != 0)) continue;
    if (quiet && c.is_object()) {
      if (!all && c.contains("State") && c["State"] != "running") continue;
      std::printf("%s\n", field(c, "ID").substr(0, no_trunc ? std::string::npos : 12).c_str());
      continue;
    }
    if (c.is_string()) {
      std::printf("%s\n", c.get<std::string>().c_str());
      continue;
    }
    if (!all && c.contains("State") && c["State"] != "running") continue;
    if (!no_trunc && c.contains("ID") && c["ID"].is_string()) c["ID"] = field(c, "ID").substr(0, 12);
    if (format.empty())
      std::printf("%s   %s   %s   %s\n", field(c, "ID").c_str(), field(c, "Image").c_str(), field(c, "Status").c_str(),
                  field(c, "Names").c_str());
    else
      std::printf("%s\n", c.dump().c_str());
  }
  return 0;
}

void emit_line(const std::string& line) {
  std::string out = line + "\n";
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) std::exit(1);
}

std::string synthetic_event(long long n) {
  char id[65];
  std::snprintf(id, sizeof id, "%064llx", n + 1);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  json e = {{"status", "start"},
            {"id", id},
            {"from", "alpine:3.20"},
            {"Type", "container"},
            {"Action", "start"},
            {"Actor", {{"ID", id}, {"Attributes", {{"image", "alpine:3.20"}, {"name", "c" + std::to_string(n)}}}}},
            {"scope", "local"},
            {"time", ns / 1000000000},
            {"timeNano", ns}};
  return e.dump();
}

int cmd_events(const std::vector<std::string>& args) {
  std::string value;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (flag_value(args, i, "--filter", value, "events") || flag_value(args, i, "-f", value, "events") ||
        flag_value(args, i, "--format", value, "events")) {
    } else if (!args[i].empty() && args[i][0] == '-') unknown_flag("events", args[i]);
    else fail(1, "\"docker events\" accepts no arguments.\nSee 'docker events --help'.");
  }
  if (const char* rate = env("FAKE_DOCKER_EVENTS_RATE")) {
    long long per_second = 0, seconds = 0;
    std::sscanf(rate, "%lld:%lld", &per_second, &seconds);
    const long long total = per_second * seconds;
    auto start = std::chrono::steady_clock::now();
    for (long long n = 0; n < total; ++n) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(n * 1000000 / per_second));
      emit_line(synthetic_event(n));
    }
    append_log({{"t_ms", unix_ms()}, {"emitted", total}});
    wait_until_killed();
  }
  if (const char* script = env("FAKE_DOCKER_EVENTS")) {
    std::ifstream in(script);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line.rfind("exit", 0) == 0) std::exit(std::atoi(line.c_str() + 4));
      auto space = line.find(' ');
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(line.substr(0, space).c_str())));
      emit_line(space == std::string::npos ? std::string() : line.substr(space + 1));
    }
  }
  wait_until_killed();
}

bool matches(const json& c, const std::string& ref) {
  if (!c.is_object() || ref.empty()) return false;
  auto id = field(c, "ID");
  if (id.rfind(ref, 0) == 0) return true;
  std::stringstream names(field(c, "Names"));
  std::string name;
  while (std::getline(names, name, ','))
    if (name == ref) return true;
  return false;
}

int cmd_rm(const std::vector<std::string>& args) {
  std::vector<std::string> refs;
  bool options = true;  // until "--", as in the real client
  for (const auto& a : args) {
    if (options && a == "--") {
      options = false;
      continue;
    }
    if (options && (a == "-f" || a == "--force" || a == "-v" || a == "--volumes")) continue;
    if (options && !a.empty() && a[0] == '-') unknown_flag("rm", a);
    refs.push_back(a);
  }
  if (refs.empty()) fail(1, "\"docker rm\" requires at least 1 argument.\nSee 'docker rm --help'.");
  if (const char* code = env("FAKE_DOCKER_RM_EXIT")) std::exit(std::atoi(code));
  auto state = load_state();
  int status = 0;
  for (const auto& ref : refs) {
    auto it = std::find_if(state.begin(), state.end(), [&](const json& c) { return matches(c, ref); });
    if (it == state.end()) {
      std::fprintf(stderr, "Error response from daemon: No such container: %s\n", ref.c_str());
      status = 1;
      continue;
    }
    state.erase(it);
    std::printf("%s\n", ref.c_str());
  }
  save_state(state);
  return status;
}

}  // namespace

int cmd_version(const std::vector<std::string>& args) {
  if (const char* ms = env("FAKE_DOCKER_VERSION_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(ms)));
  if (const char* code = env("FAKE_DOCKER_VERSION_EXIT"))
    fail(std::atoi(code), "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?");
  if (args == std::vector<std::string>{"--format", "{{.Server.Version}}"}) std::printf("27.0.0\n");
  else std::printf("Client: Docker Engine - Community\n Version: 27.0.0\nServer: Docker Engine - Community\n Version: 27.0.0\n");
  return 0;
}

int cmd_stop(const std::vector<std::string>& args) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-t" || args[i] == "--time") {
      ++i;
      continue;
    }
    ids.push_back(args[i]);
  }
  if (ids.empty()) fail(1, "\"docker stop\" requires at least 1 argument.");
  auto state = load_state();
  for (const auto& id : ids) {
    for (auto& c : state)
      if (c.is_object() && field(c, "ID").rfind(id, 0) == 0) c["State"] = "exited";
    std::printf("%s\n", id.c_str());
  }
  if (const char* file = env("FAKE_DOCKER_STATE")) std::ofstream(file) << state.dump();
  return 0;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  append_log({{"t_ms", unix_ms()}, {"pid", ::getpid()}, {"args", args}});
  std::size_t i = 0;
  std::string host;
  while (i < args.size() && (args[i] == "-H" || args[i] == "--host")) {
    if (i + 1 >= args.size()) fail(125, "flag needs an argument: 'H' in -H");
    host = args[i + 1];
    i += 2;
  }
  if (i >= args.size()) fail(0, "Usage:  docker [OPTIONS] COMMAND");
  if (host.rfind("unix://", 0) == 0 && !fs::exists(host.substr(7)))
    fail(1, "Cannot connect to the Docker daemon at " + host + ". Is the docker daemon running?");
  std::string cmd = args[i];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  if (cmd == "ps") return cmd_ps(rest);
  if (cmd == "events") return cmd_events(rest);
  if (cmd == "rm") return cmd_rm(rest);
  if (cmd == "version") return cmd_version(rest);
  if (cmd == "stop") return cmd_stop(rest);
  fail(1, "docker: '" + cmd + "' is not a docker command.\nSee 'docker --help'");
}
