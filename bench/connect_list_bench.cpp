// The organisation listing through the pages' command against the same CLI
// stand-in run directly.
//
// The command path is the whole of `connect_list_orgs` as the dispatcher
// serves it: the CLI and settings lookup on the blocking pool, the captured
// run in its own process group with both pipes drained and a time limit, the
// JSON parse and the item reader. The floor is the stand-in started with
// posix_spawn, both pipes read to their ends and the child reaped. The two
// alternate call by call, so drift in the machine's load touches both alike.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/commands/dispatcher.hpp"
#include "connect/connect/listings.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"
#include "vorel/app/app.hpp"
#include "vorel/app/app_core.hpp"

extern char** environ;

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 200;
constexpr int kWarmUp = 10;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// One call of the command through the dispatcher; the answer's length.
std::size_t through_command(const app::commands::CommandTable& table, const vorel::App& app) {
  std::promise<vorel::Reply> reply;
  vorel::Invocation call{"connect_list_orgs", nlohmann::json::object(), "main", app, vorel::Window(),
                         vorel::Resolver([&reply](vorel::Reply r) { reply.set_value(std::move(r)); }, "unanswered")};
  if (!app::commands::invoke_handler(call, table)) std::abort();
  vorel::Reply r = reply.get_future().get();
  if (!r.ok) {
    fmt::print(stderr, "connect_list_orgs failed: {}\n", r.body);
    std::exit(1);
  }
  return r.body.size();
}

// The stand-in run by hand: posix_spawn, both pipes read to their ends, the
// child reaped; the length of what it printed.
std::size_t directly() {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  const char* argv[] = {test_support::kFakeLunaric, "connect", "orgs", "list", "--output", "json", nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  std::string bytes;
  char buf[65536];
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n > 0) {
        bytes.append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(f.fd);
        f.fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return bytes.size();
}

struct Figures {
  double p50 = 0;
  double mean = 0;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size())};
}

}  // namespace

int main() {
  test_support::TempDir dir;
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  ::setenv("LUNARIC_CLI_PATH", test_support::kFakeLunaric, 1);
  ::unsetenv("FAKE_LUNARIC_SCENARIO");
  // A settings file as a user has one, read by every call.
  dir.write("config/lunaric/vm_settings.json", R"({"cpus":4,"cliDistroChannel":"stable"})");

  const app::commands::CommandTable table{app::connect::listing_commands()};
  const vorel::App app(std::make_shared<vorel::detail::AppCore>());

  for (int i = 0; i < kWarmUp; ++i) {
    through_command(table, app);
    directly();
  }
  std::vector<double> command_ms, direct_ms;
  for (int i = 0; i < kCalls; ++i) {
    auto t0 = Clock::now();
    through_command(table, app);
    command_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    directly();
    direct_ms.push_back(ms_since(t0));
  }
  const Figures c = figures(command_ms), d = figures(direct_ms);
  fmt::print("connect_list_orgs, {} calls each, alternating\n", kCalls);
  fmt::print("  through the command: p50 {:.3f} ms, mean {:.3f} ms\n", c.p50, c.mean);
  fmt::print("  stand-in directly:   p50 {:.3f} ms, mean {:.3f} ms\n", d.p50, d.mean);
  fmt::print("  ratio: p50 {:.2f}x, mean {:.2f}x (target at most 1.3x)\n", c.p50 / d.p50, c.mean / d.mean);
  return 0;
}
