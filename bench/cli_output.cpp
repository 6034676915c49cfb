// Throughput of one CLI run's output through CliRunner, against the floor of
// the same child piped to `cat >/dev/null`.
//
// The child (the CLI stand-in) prints N lines of 100 bytes. The runner's
// figure is the time from start until every line is in the run's buffer and
// the one subscriber has had every line (or been told it lagged past it).
// The subscriber keeps up: the bench fails when it was told it lagged.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/services/cli/cli_runner.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

using namespace core;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kLines = 1'000'000;
constexpr int kLineBytes = 100;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double floor_seconds(const std::string& script) {
  auto t0 = Clock::now();
  auto child = rt::Child::spawn({.program = "sh",
                                 .args = {"-c", fmt::format("FAKE_LUNARIC_SCENARIO='{}' '{}' run | cat >/dev/null", script,
                                                            test_support::kFakeLunaric)},
                                 .out = rt::Stdio::Inherit,
                                 .err = rt::Stdio::Inherit});
  child.wait_blocking();
  return seconds_since(t0);
}

struct RunnerFigures {
  double seconds;
  std::uint64_t received;
  std::uint64_t lagged;
  std::uint64_t batches = 0;
};

rt::Task<RunnerFigures> runner_run(std::shared_ptr<cli::CliRunner> runner, std::filesystem::path cwd,
                                   std::string script) {
  auto t0 = Clock::now();
  auto id = runner->start({"run"}, cwd, std::nullopt, {{"FAKE_LUNARIC_SCENARIO", script}});
  auto rx = runner->subscribe(id);
  RunnerFigures f{};
  while (f.received + f.lagged < kLines) {
    auto r = co_await rx->recv_many(1024);
    if (auto batch = std::get_if<std::vector<cli::SharedChunk>>(&r)) {
      f.received += batch->size();
      ++f.batches;
    }
    else if (auto l = std::get_if<rt::Lagged>(&r))
      f.lagged += l->missed;
    else
      break;
  }
  auto snap = co_await runner->await_completion(id, rt::kNoLimit);
  // The readers may still be appending after the end is recorded.
  while (snap->dropped_from_head + snap->output_lines.size() < kLines) snap = runner->status(id);
  f.seconds = seconds_since(t0);
  co_return f;
}

}  // namespace

int main() {
  test_support::TempDir dir;
  auto script = dir.write("script", fmt::format("repeat {} {}\n", kLines, kLineBytes - 1)).string();
  auto runner = cli::CliRunner::create(test_support::kFakeLunaric);

  // Warm up the page cache and the runtime, then take the best of three.
  // The subscriber keeps up, so in every run it must get every line.
  int short_runs = 0;
  auto counted = [&](RunnerFigures f) {
    if (f.lagged > 0 || f.received != kLines) ++short_runs;
    return f;
  };
  floor_seconds(script);
  counted(rt::block_on(runner_run(runner, dir.path(), script)));
  double floor = 1e9, best = 1e9;
  RunnerFigures fig{};
  for (int i = 0; i < 3; ++i) {
    floor = std::min(floor, floor_seconds(script));
    auto f = counted(rt::block_on(runner_run(runner, dir.path(), script)));
    if (f.seconds < best) {
      best = f.seconds;
      fig = f;
    }
  }
  fmt::print("cli output: {} lines of {} bytes\n", kLines, kLineBytes);
  fmt::print("  floor (child | cat >/dev/null): {:.3f} s, {:.0f} lines/s\n", floor, kLines / floor);
  fmt::print("  CliRunner (buffer + 1 subscriber): {:.3f} s, {:.0f} lines/s into the buffer\n", best, kLines / best);
  fmt::print("  subscriber: {} lines received in {} wake-ups, {} reported as lagged\n", fig.received, fig.batches,
             fig.lagged);
  fmt::print("  ratio runner/floor: {:.2f}x\n", best / floor);
  if (short_runs > 0) {
    fmt::print(stderr, "cli output: the subscriber lagged or missed lines in {} of 4 runs\n", short_runs);
    return 1;
  }
  return 0;
}
