// Throughput of a VM image update's output lines from the CLI to a page,
// against the floor of the same child piped to `cat >/dev/null`.
//
// The CLI stand-in's `vm update --yes --output json` prints about 200,000
// JSON event lines (files x chunks of download progress, no pause between
// lines). The run starts as a page starts it: the pages' command
// `apply_update {component: "vm"}` through the command table, with the VM
// area's supervisor registered (the VM stopped, so no QEMU is needed) and the
// updates area's state. A page "main" then listens to the run's three events
// through the shell's event hub, as a window does once it has the run id, and
// takes each batch the hub hands it, counting the events in it. The figure
// is the time from the call until the page has received update-exit; the
// lines lost are those the CLI printed that reached the page as no event.
//
// Each line is also copied into the event log. The application is measured
// twice: with a bare ring, as the tests build it, and with the events area
// installed as the program installs it (the ring's events.log and its
// forwarder of every entry to the pages).
//
// Run it with no argument. It prints each round and the medians.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/rounds.hpp"
#include "foundation/commands/dispatcher.hpp"
#include "core/services/cli/cli_runner.hpp"
#include "core/services/events_ring/events_ring.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/updates/updates/update_watcher.hpp"
#include "core/vm/vm/state_paths.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "support/dead_port.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"
#include "updates/updates/app_state.hpp"
#include "updates/updates/apply_update.hpp"
#include "updates/updates/update_log.hpp"
#include "services/events/events.hpp"
#include "foundation/services/services.hpp"
#include "vm/vm/app_state.hpp"
#include "vorel/app/app.hpp"
#include "vorel/app/app_core.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace up = app::updates;

namespace {

// 100 files of 1,998 chunks: a "step", then per file a start, 1,998 progress
// lines and a completion, then "completed": 200,002 lines.
constexpr long long kFiles = 100;
constexpr long long kChunks = 1998;
const int kRounds = bench::rounds_or(5);
// A round that has not ended by then is reported as failed.
constexpr auto kRoundLimit = std::chrono::seconds(300);

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string floor_command(const std::string& redirect) {
  return fmt::format("'{}' vm update --yes --output json | {}", test_support::kFakeLunaric, redirect);
}

// The stand-in run through a shell pipeline; the pipeline's time.
double floor_seconds() {
  auto t0 = Clock::now();
  auto child = core::rt::Child::spawn({.program = "sh",
                                       .args = {"-c", floor_command("cat >/dev/null")},
                                       .out = core::rt::Stdio::Inherit,
                                       .err = core::rt::Stdio::Inherit});
  child.wait_blocking();
  return seconds_since(t0);
}

// How many lines the stand-in prints with the bench's scenario (untimed).
long long printed_lines(const fs::path& dir) {
  const auto count = dir / "line-count";
  auto child = core::rt::Child::spawn({.program = "sh",
                                       .args = {"-c", floor_command(fmt::format("wc -l >'{}'", count.string()))},
                                       .out = core::rt::Stdio::Inherit,
                                       .err = core::rt::Stdio::Inherit});
  child.wait_blocking();
  long long n = 0;
  std::ifstream(count) >> n;
  return n;
}

// Counts the events of one batch script the hub hands a page: the JSON array
// of [name, payload] pairs inside `dispatch(...)`, read without building it.
class BatchCounter : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit BatchCounter(std::uint32_t run_id)
      : output_(up::output_event(run_id)), progress_(up::progress_event(run_id)), exit_(up::exit_event(run_id)) {}

  std::uint64_t output = 0;
  std::uint64_t progress = 0;
  bool exited = false;
  bool success = false;

  bool null() override { return value(); }
  bool boolean(bool v) override {
    if (depth_ == 3 && in_exit_ && key_ == "success") success = v;
    return value();
  }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& s) override {
    if (depth_ == 2 && position_ == 0) {
      in_exit_ = false;
      if (s == output_) {
        ++output;
      } else if (s == progress_) {
        ++progress;
      } else if (s == exit_) {
        exited = true;
        in_exit_ = true;
      }
    }
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& k) override {
    if (depth_ == 3) key_ = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    fmt::print(stderr, "a batch is not JSON: {}\n", e.what());
    return false;
  }

 private:
  // A scalar or a closed container at the current depth: the next position.
  bool value() {
    ++position_;
    return true;
  }
  bool open() {
    ++depth_;
    if (depth_ == 2) position_ = 0;
    return true;
  }
  bool close() {
    --depth_;
    return value();
  }

  std::string output_, progress_, exit_;
  int depth_ = 0;
  int position_ = 0;
  bool in_exit_ = false;
  std::string key_;
};

// A window "main" whose page follows one run: it listens through the hub
// and takes the hub's batches the way the main loop hands them to the page.
class RunPage {
 public:
  RunPage(vorel::App app, std::uint32_t run_id) : app_(std::move(app)), counter_(run_id) {
    for (auto name : {up::output_event(run_id), up::progress_event(run_id), up::exit_event(run_id)}) {
      app_.core()->events.listen("main", name, ++next_id);
      names_.push_back(name);
    }
  }
  ~RunPage() {
    for (std::size_t i = 0; i < names_.size(); ++i)
      app_.core()->events.unlisten("main", names_[i], next_id - names_.size() + 1 + i);
  }

  // Takes what the hub has now. False when a batch could not be read.
  bool pump() {
    for (const auto& b : app_.core()->events.drain()) {
      if (b.label != "main") continue;
      auto open = b.script.find("dispatch(");
      auto close = b.script.rfind(");void 0;");
      if (open == std::string::npos || close == std::string::npos) return false;
      std::string_view events(b.script.data() + open + 9, close - open - 9);
      if (!nlohmann::json::sax_parse(events, &counter_)) return false;
    }
    return true;
  }
  const BatchCounter& seen() const { return counter_; }

 private:
  static inline std::uint64_t next_id = 0;
  vorel::App app_;
  BatchCounter counter_;
  std::vector<std::string> names_;
};

struct Round {
  double seconds = 0;
  std::uint64_t output = 0;
  std::uint64_t progress = 0;
  bool ended = false;
  bool success = false;
  double pumping = 0;  // the page's own time taking batches
};

// One update through apply_update to the page's update-exit.
Round application_round(const vorel::App& app, const ::app::commands::CommandTable& table) {
  Round r;
  std::promise<vorel::Reply> answered;
  auto reply = answered.get_future();
  vorel::Invocation call{"apply_update",
                         {{"component", "vm"}},
                         "main",
                         app,
                         vorel::Window(),
                         vorel::Resolver([&answered](vorel::Reply a) { answered.set_value(std::move(a)); },
                                         "unanswered")};
  const auto t0 = Clock::now();
  if (!::app::commands::invoke_handler(call, table)) {
    fmt::print(stderr, "apply_update is not in the table\n");
    return r;
  }
  if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    fmt::print(stderr, "apply_update did not answer\n");
    return r;
  }
  auto answer = reply.get();
  if (!answer.ok) {
    fmt::print(stderr, "apply_update failed: {}\n", answer.body);
    return r;
  }
  const auto run_id = nlohmann::json::parse(answer.body).get<std::uint32_t>();

  RunPage page(app, run_id);
  while (!page.seen().exited && Clock::now() - t0 < kRoundLimit) {
    const auto p0 = Clock::now();
    if (!page.pump()) break;
    r.pumping += seconds_since(p0);
    if (!page.seen().exited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  r.seconds = seconds_since(t0);
  r.output = page.seen().output;
  r.progress = page.seen().progress;
  r.ended = page.seen().exited;
  r.success = page.seen().success;
  return r;
}

// The application with the VM area's supervisor (the VM stopped) and the
// updates area's state, without a window or main loop: the bench's thread
// drains the hub as the main loop would. `with_event_log` installs the
// events area as the program does (the ring's log file and its forwarder
// of every entry to the pages); without it the ring is bare, as in the tests.
struct Application {
  Application(const fs::path& home, std::uint16_t dead_port, bool with_event_log) : app(make_handle()) {
    vm = core::vm::VmSupervisor::create(core::cli::CliRunner::create(test_support::kFakeLunaric),
                                        core::vm::StatePaths::default_for_home(home));
    app.manage(std::make_shared<::app::vm::VmAppState>(::app::vm::VmAppState{vm}));
    core::updates::UpdateWatcherOptions options;
    options.api_base = fmt::format("http://127.0.0.1:{}", dead_port);
    auto state = std::make_shared<up::UpdatesAppState>();
    state->cli_path = test_support::kFakeLunaric;
    state->watcher = core::updates::UpdateWatcher::make(state->cli_path, core::updates::CliInstallKind::Direct,
                                                        "1.0.0", options);
    if (with_event_log) {
      services = std::make_unique<::app::Services>(app);
      ::app::events::install(*services);
      state->events = services->events;
    } else {
      state->events = core::events_ring::EventsRing::create();
    }
    state->install_kind = core::updates::CliInstallKind::Direct;
    app.manage(state);
  }

  static vorel::App make_handle() {
    auto shell = std::make_shared<vorel::detail::AppCore>();
    shell->ctx = std::make_shared<const vorel::Context>();
    return vorel::App(std::move(shell));
  }

  vorel::App app;
  std::shared_ptr<core::vm::VmSupervisor> vm;
  std::unique_ptr<::app::Services> services;
};

struct Figures {
  std::vector<double> rates;
  std::uint64_t worst_lost = 0;
};

}  // namespace

int main() {
  test_support::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::unsetenv("LUNARIC_VM_DIR");
  auto scenario = home.write("scenario", fmt::format("set vm.update.files {}\nset vm.update.chunks {}\n"
                                                     "set vm.update.line-ms 0\nset vm.no-qga\n",
                                                     kFiles, kChunks));
  ::setenv("FAKE_LUNARIC_SCENARIO", scenario.c_str(), 1);

  test_support::DeadPort dead;
  up::set_history_hold(std::chrono::seconds(1));
  const ::app::commands::CommandTable table({up::run_commands()});
  Application bare(home.path(), dead.port(), false);
  Application logged(home.path(), dead.port(), true);

  const std::uint64_t printed = printed_lines(home.path());
  fmt::print("VM update output: {} lines printed by the CLI stand-in ({} files x {} chunks)\n", printed, kFiles,
             kChunks);

  // One of each to warm the caches, then the measured rounds, alternating.
  floor_seconds();
  application_round(bare.app, table);
  application_round(logged.app, table);
  std::vector<double> floors;
  Figures fig_bare, fig_logged;
  const std::pair<const char*, std::pair<Application*, Figures*>> variants[] = {
      {"bare event log", {&bare, &fig_bare}}, {"event log as installed", {&logged, &fig_logged}}};
  for (int i = 0; i < kRounds; ++i) {
    const double f = floor_seconds();
    fmt::print("  round {}: floor {:.3f} s ({:.0f} lines/s)\n", i + 1, f, printed / f);
    floors.push_back(printed / f);
    for (const auto& [label, v] : variants) {
      // The previous run's snapshot refresh may still be asking the CLI.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const Round r = application_round(v.first->app, table);
      const std::uint64_t lines = r.output + r.progress;
      const std::uint64_t lost = printed > lines ? printed - lines : 0;
      v.second->worst_lost = std::max(v.second->worst_lost, lost);
      fmt::print("    {}: {:.3f} s ({:.0f} lines/s), {} output + {} progress events, {} lost, exit {}, "
                 "page's own time {:.3f} s\n",
                 label, r.seconds, lines / r.seconds, r.output, r.progress, lost,
                 !r.ended ? "never came" : r.success ? "success" : "failure", r.pumping);
      if (!r.ended || !r.success) return 1;
      v.second->rates.push_back(lines / r.seconds);
    }
  }
  const double floor_rate = median(floors);
  fmt::print("median of {} rounds:\n", kRounds);
  fmt::print("  floor (stand-in | cat >/dev/null): {:.0f} lines/s\n", floor_rate);
  for (const auto& [label, v] : variants) {
    const double rate = median(v.second->rates);
    fmt::print("  application, {}: {:.0f} lines/s, {:.2f}x the floor, lines lost (worst round) {}\n", label, rate,
               rate / floor_rate, v.second->worst_lost);
  }
  return 0;
}
