// The projects catalogue and watcher, against the CLI stand-in:
//
// 1. One rescan of 100 projects whose `config show` takes 50 ms each, against
//    the ideal of ceil(100 / 6) rounds of 50 ms (six reads at once).
// 2. A burst of 10,000 file writes spread over the projects under a watched
//    root: how many rescans it caused (one read per project per rescan).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/services/cli/cli_runner.hpp"
#include "core/projects/projects/catalog.hpp"
#include "core/projects/projects/watcher.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

using namespace core;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kProjects = 100;
constexpr int kDelayMs = 50;
constexpr int kRepeats = 3;
constexpr int kBurstProjects = 5;
constexpr int kBurstWrites = 10'000;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::size_t line_count(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

void make_projects(const fs::path& root, int n) {
  for (int i = 0; i < n; ++i) {
    auto dir = root / fmt::format("p{:03}", i);
    fs::create_directories(dir);
    std::ofstream(dir / "lunaric.yaml") << "name: p\ndefault_target: qemu\n";
  }
}

// Waits until the file's line count has not changed for `quiet`.
std::size_t settled(const fs::path& file, std::chrono::milliseconds quiet) {
  auto n = line_count(file);
  for (;;) {
    std::this_thread::sleep_for(quiet);
    auto m = line_count(file);
    if (m == n) return n;
    n = m;
  }
}

}  // namespace

int main() {
  test_support::TempDir home;
  test_support::ScopedEnv env;
  env.set("HOME", home.path().string()).set("XDG_CONFIG_HOME", (home / ".config").string());
  test_support::FakeCliScenario cli(env, home / "scenario");
  auto runner = cli::CliRunner::create(test_support::kFakeLunaric);

  // 1. A rescan of 100 slow reads.
  const auto root = home / "many";
  make_projects(root, kProjects);
  cli.set("config.show.delay.ms", std::to_string(kDelayMs));
  const double ideal = (kProjects + projects::kMaxConcurrentReads - 1) / projects::kMaxConcurrentReads * kDelayMs;
  for (int r = 0; r < kRepeats; ++r) {
    auto catalog = projects::ProjectsCatalog::create(runner);
    auto t0 = Clock::now();
    rt::block_on(catalog->rescan(root, {}));
    const double took = ms_since(t0);
    const auto found = catalog->snapshot().projects.size();
    std::printf("rescan of %d projects, config show %d ms each: %.0f ms (ideal %.0f ms, %.2fx), %zu listed\n",
                kProjects, kDelayMs, took, ideal, took / ideal, found);
  }

  // 2. A burst of writes under a watched root.
  cli.unset("config.show.delay.ms");
  cli.set("record", (home / "runs.jsonl").string());
  const auto burst_root = home / "burst";
  make_projects(burst_root, kBurstProjects);
  auto catalog = projects::ProjectsCatalog::create(runner);
  auto watcher = projects::ProjectsWatcher::create(catalog);
  rt::spawn(watcher->run_debounce_loop());
  rt::block_on(watcher->set_paths(burst_root, {}));
  const auto before = settled(home / "runs.jsonl", std::chrono::milliseconds(1000));
  auto t0 = Clock::now();
  for (int i = 0; i < kBurstWrites; ++i)
    std::ofstream(burst_root / fmt::format("p{:03}", i % kBurstProjects) / fmt::format("f{}", i)) << i;
  const double wrote = ms_since(t0);
  const auto after = settled(home / "runs.jsonl", std::chrono::milliseconds(1500));
  const auto rescans = (after - before) / kBurstProjects;
  std::printf("burst of %d file writes in %.0f ms under %d projects: %zu rescans\n", kBurstWrites, wrote,
              kBurstProjects, rescans);
  watcher->close();
  return 0;
}
