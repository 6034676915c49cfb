// Throughput of a project run's output from the CLI to a page listener,
// against the floor of the same child piped to `cat >/dev/null`.
//
// The CLI stand-in's build prints about a million mixed lines (JSON
// "output" events and plain text). The run goes through the whole start
// procedure of the pages' command, and the listener is the area's Emit
// counting "project-run-output" and "project-run-step" events. The figure
// is the time from the start until the final "project-run-status" has been
// emitted and every forwarded line counted; lines lost to a lag are those
// the run printed but that reached no event.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "core/services/cli/cli_runner.hpp"
#include "core/foundation/rt/child.hpp"
#include "runs/project_runs/runs.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

using Clock = std::chrono::steady_clock;
namespace pr = app::project_runs;

namespace {

constexpr long long kLines = 1'000'000;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double floor_seconds(const std::string& scenario, const std::string& project) {
  auto t0 = Clock::now();
  auto child = core::rt::Child::spawn(
      {.program = "sh",
       .args = {"-c", fmt::format("FAKE_LUNARIC_SCENARIO='{}' '{}' build --config '{}/lunaric.yaml' --target t "
                                  "--output json | cat >/dev/null",
                                  scenario, test_support::kFakeLunaric, project)},
       .out = core::rt::Stdio::Inherit,
       .err = core::rt::Stdio::Inherit});
  child.wait_blocking();
  return seconds_since(t0);
}

struct Figures {
  double seconds = 0;
  std::uint64_t forwarded = 0;
  std::uint64_t printed = 0;
};

Figures forwarded_run(const std::string& project) {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<std::uint64_t> forwarded{0};
  bool ended = false;
  auto state = std::make_shared<pr::ProjectRunsAppState>();
  state->cli = core::cli::CliRunner::create(test_support::kFakeLunaric);
  state->emit = [&](std::string_view name, const nlohmann::ordered_json& payload) {
    if (name == "project-run-output" || name == "project-run-step") {
      forwarded.fetch_add(1, std::memory_order_relaxed);
    } else if (name == "project-run-status" && payload["status"] != "running") {
      std::lock_guard lock(mu);
      ended = true;
      cv.notify_all();
    }
  };
  auto t0 = Clock::now();
  auto id = pr::start_run_with_args(state, project, core::project_runs::ProjectAction::Build,
                                    {"build", "--config", project + "/lunaric.yaml", "--target", "t", "--output", "json"},
                                    std::string("t"));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended; });
  }
  // The output forwarder may still be emitting the last lines.
  auto record = state->cli->status(id);
  std::uint64_t printed = record->dropped_from_head + record->output_lines.size();
  for (int i = 0; i < 2000 && forwarded.load() < printed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {seconds_since(t0), forwarded.load(), printed};
}

}  // namespace

int main() {
  test_support::TempDir dir;
  auto project = (dir / "demo").string();
  std::filesystem::create_directories(project);
  std::ofstream(project + "/lunaric.yaml") << "name: demo\nruntimes:\n  dev:\n    target: t\n";
  auto scenario = dir.write("scenario", fmt::format("set build.lines {}\nset build.step-ms 0\n", kLines)).string();
  ::setenv("FAKE_LUNARIC_SCENARIO", scenario.c_str(), 1);

  floor_seconds(scenario, project);
  forwarded_run(project);
  double floor = 1e9;
  Figures best{1e9, 0, 0};
  for (int i = 0; i < 3; ++i) {
    floor = std::min(floor, floor_seconds(scenario, project));
    auto f = forwarded_run(project);
    if (f.seconds < best.seconds) best = f;
  }
  fmt::print("project run output: {} lines printed by the CLI\n", best.printed);
  fmt::print("  floor (child | cat >/dev/null): {:.3f} s, {:.0f} lines/s\n", floor, best.printed / floor);
  fmt::print("  forwarded to the page listener: {:.3f} s, {:.0f} lines/s, {} events\n", best.seconds,
             best.forwarded / best.seconds, best.forwarded);
  fmt::print("  lines lost to a lag: {}\n", best.printed > best.forwarded ? best.printed - best.forwarded : 0);
  fmt::print("  ratio forwarded/floor: {:.2f}x\n", best.seconds / floor);
  return 0;
}
