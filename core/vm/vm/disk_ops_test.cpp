// Disk growth and the /var reset through the test build's stand-in for the
// product CLI, which runs a real QEMU without a guest in the VM state
// directory of the test's home and resets var.btrfs there.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/vm/vm/host_probes.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "support/vm_fixture.hpp"
#include "test_support/test_paths.hpp"

namespace core::vm {
namespace {

using namespace test_support::vm_tests;

constexpr std::uint64_t kGib = std::uint64_t{1} << 30;

// The message of a failed operation, or "ok".
rt::Task<std::string> outcome_of(rt::Task<void> op) {
  try {
    co_await std::move(op);
    co_return "ok";
  } catch (const VmError& e) {
    co_return std::string(e.what());
  }
}

std::string outcome(rt::Task<void> op) { return finish(outcome_of(std::move(op))); }

// A sparse image of `length` bytes that starts with `head`.
void make_image(const fs::path& file, std::uint64_t length, std::string_view head = {}) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ::close(fd);
}

std::uint64_t length_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return static_cast<std::uint64_t>(st.st_size);
}

// Bytes the file system holds for the file (a sparse range holds none).
std::uint64_t allocated_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

std::string head_of(const fs::path& file, std::size_t n) {
  std::ifstream in(file, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// The pid of a process that has ended. It stays unreaped while this lives,
// so no other process can take the pid meanwhile: a busy machine goes round
// the pid range within seconds.
class EndedProcess {
 public:
  EndedProcess() : pid_(::fork()) {
    if (pid_ == 0) ::_exit(0);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  EndedProcess(const EndedProcess&) = delete;
  EndedProcess& operator=(const EndedProcess&) = delete;
  ~EndedProcess() { ::waitpid(pid_, nullptr, 0); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

class DiskOps : public test_support::VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    if (HasFatalFailure()) return;
    cli_.set("vm.no-qga");
    vm_ = VmSupervisor::create(cli::CliRunner::create(test_support::kFakeLunaric), paths_);
    log_.emplace(vm_->subscribe_log());
    fs::create_directories(paths_.root());
  }

  void run(rt::Task<void> op) {
    finish(std::move(op));
    pid_files_.remember();
  }

  // Starts the VM and gives its QEMU's pid; the log and the record begin
  // after it.
  std::optional<std::int32_t> start_vm() {
    run(vm_->start());
    auto pid = read_live_pid(paths_.pid_file());
    EXPECT_TRUE(pid.has_value()) << ::testing::PrintToString(lines());
    EXPECT_TRUE(vm_->current_state().is<VmState::Running>());
    lines();
    begin_record();
    return pid;
  }

  // Records the stand-in's invocations from now on.
  void begin_record() {
    fs::remove(record_);
    cli_.set("record", record_.string());
  }

  // The commands the stand-in ran since begin_record, arguments joined by
  // blanks.
  std::vector<std::string> recorded() {
    std::vector<std::string> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      auto invocation = nlohmann::json::parse(line);
      std::string joined;
      for (const auto& a : invocation["args"]) joined += (joined.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(joined);
    }
    return out;
  }

  std::vector<LogLine> lines() { return drain(*log_); }

  // True when the lifecycle lock can be taken (and is released again) now.
  bool lock_is_free() {
    return finish([](std::shared_ptr<VmSupervisor> vm) -> rt::Task<bool> {
      try {
        co_await vm->lock_for_destructive_op("probe", 2s);
        co_return true;
      } catch (const VmError&) {
        co_return false;
      }
    }(vm_));
  }

  std::shared_ptr<VmSupervisor> vm_;
  std::optional<VmSupervisor::LogReceiver> log_;
  fs::path record_ = home_ / "record.jsonl";
};

// A target that is not larger than the image (compared in bytes, the image's
// size rounded down to whole GiB in the text) is refused before anything
// else: the running VM keeps running and no command runs.
TEST_F(DiskOps, TargetNotLargerThanTheImageIsSkippedWithoutTouchingTheVm) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> length;  // none: no image
    bool through_link;                    // var.btrfs is a link to the image
    std::uint32_t target;
    const char* text;
  };
  const Case cases[] = {
      {"exactly the target", 20 * kGib, false, 20, "Disk grow skipped: target 20 GiB ≤ current 20 GiB"},
      {"one byte over the target", 20 * kGib + 1, false, 20, "Disk grow skipped: target 20 GiB ≤ current 20 GiB"},
      {"current size rounded down", 21 * kGib - 1, false, 20, "Disk grow skipped: target 20 GiB ≤ current 20 GiB"},
      {"smaller target", 20 * kGib, false, 10, "Disk grow skipped: target 10 GiB ≤ current 20 GiB"},
      {"link followed", 20 * kGib, true, 20, "Disk grow skipped: target 20 GiB ≤ current 20 GiB"},
      {"target 0 with an empty image", 0, false, 0, "Disk grow skipped: target 0 GiB ≤ current 0 GiB"},
      {"target 0 with no image", std::nullopt, false, 0, "Disk grow skipped: target 0 GiB ≤ current 0 GiB"},
  };
  auto pid = start_vm();
  ASSERT_TRUE(pid.has_value());
  const auto running = vm_->current_state();
  const auto image = paths_.var_disk();
  const auto target_file = home_ / "images" / "var.img";
  fs::create_directories(target_file.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(image);
    fs::remove(target_file);
    if (c.length) {
      make_image(c.through_link ? target_file : image, *c.length);
      if (c.through_link) fs::create_symlink(target_file, image);
    }
    EXPECT_EQ(outcome(vm_->grow_var_disk(c.target)), c.text);
    EXPECT_EQ(lines(), (std::vector<LogLine>{{LogLevel::Warn, c.text}}));
    EXPECT_EQ(vm_->current_state(), running);
    if (c.length) {
      EXPECT_EQ(length_of(image), *c.length);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(image)));
    }
    EXPECT_TRUE(lock_is_free());
  }
  EXPECT_EQ(read_live_pid(paths_.pid_file()), pid);
  EXPECT_EQ(recorded(), std::vector<std::string>{}) << "no command may run";
}

// A grow stops the VM when it runs, extends the image in place (its content
// kept, the added range not written) and always ends with a start.
TEST_F(DiskOps, GrowExtendsTheImageInPlaceAndStartsTheVm) {
  struct Case {
    const char* name;
    bool running_before;
  };
  const Case cases[] = {{"running VM", true}, {"stopped VM", false}};
  const std::string head = "_BHRfS_M superblock stand-in";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (vm_->current_state().is<VmState::Running>()) run(vm_->stop());
    std::optional<std::int32_t> before;
    if (c.running_before) {
      before = start_vm();
      ASSERT_TRUE(before.has_value());
    } else {
      lines();
      begin_record();
    }
    make_image(paths_.var_disk(), 20 * kGib, head);
    auto allocated = allocated_of(paths_.var_disk());

    EXPECT_EQ(outcome(vm_->grow_var_disk(21)), "ok");
    pid_files_.remember();

    EXPECT_EQ(length_of(paths_.var_disk()), 22'548'578'304u);
    EXPECT_EQ(head_of(paths_.var_disk(), head.size()), head) << "the image was replaced or truncated";
    EXPECT_LT(allocated_of(paths_.var_disk()), allocated + (std::uint64_t{1} << 20)) << "the added range was written";

    auto after = read_live_pid(paths_.pid_file());
    ASSERT_TRUE(after.has_value());
    ASSERT_TRUE(vm_->current_state().is<VmState::Running>());
    EXPECT_EQ(std::get<VmState::Running>(vm_->current_state().value).pid, *after);
    if (before) {
      EXPECT_NE(*after, *before);
      EXPECT_TRUE(process_gone(*before));
    }

    std::vector<LogLine> want;
    if (before) {
      want = {{LogLevel::Info, "Stopping VM for disk grow…"},
              {LogLevel::Info, "Stopping VM via `lunaric vm stop`…"},
              {LogLevel::Info, fmt::format("vm stop: Stopping VM (qemu pid {})\nVM stopped", *before)}};
    }
    want.push_back({LogLevel::Info, "Grew var.btrfs to 21 GiB. Restarting VM…"});
    want.push_back({LogLevel::Info, "Starting VM via `lunaric vm start`…"});
    auto got = lines();
    ASSERT_EQ(got.size(), want.size() + 1) << ::testing::PrintToString(got);
    EXPECT_EQ(std::vector<LogLine>(got.begin(), got.end() - 1), want);
    EXPECT_TRUE(got.back().text.starts_with("vm start: [1/4]")) << got.back();

    auto want_commands = before ? std::vector<std::string>{"vm stop", "vm start"} : std::vector<std::string>{"vm start"};
    EXPECT_EQ(recorded(), want_commands);
    EXPECT_TRUE(lock_is_free());
  }
  run(vm_->stop());
}

// The outcome of `op`, which must end within 20 s; if it does not, `unstick`
// runs so that the test fails instead of hanging.
std::string outcome_within(rt::Task<void> op, const std::function<void()>& unstick) {
  auto fut = rt::asio::co_spawn(rt::executor(), outcome_of(std::move(op)), rt::asio::use_future);
  if (fut.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the operation hung";
    unstick();
  }
  return fut.get();
}

// An image that cannot be opened for writing as a regular file: the VM is
// stopped, nothing is created or replaced, and the state carries the text.
// A FIFO without a reader must not block the open.
TEST_F(DiskOps, ResizeFailureLeavesTheVmStoppedInError) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // nothing: no image
    std::uint32_t target;
    const char* os_error;
    fs::file_type type_after;
  };
  const Case cases[] = {
      {"no image", nullptr, 10, "No such file or directory (os error 2)", fs::file_type::not_found},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, 10, "Is a directory (os error 21)",
       fs::file_type::directory},
      {"a FIFO without a reader", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, 12,
       "No such device or address (os error 6)", fs::file_type::fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = paths_.var_disk();
    fs::remove(image);
    if (c.make) c.make(image);
    auto pid = start_vm();
    ASSERT_TRUE(pid.has_value());

    auto text = fmt::format("ftruncate(var.btrfs) to {} GiB failed: {}", c.target, c.os_error);
    auto release_writer = [&] {
      int fd = ::open(image.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd >= 0) {
        std::this_thread::sleep_for(1s);
        ::close(fd);
      }
    };
    EXPECT_EQ(outcome_within(vm_->grow_var_disk(c.target), release_writer), text);

    EXPECT_EQ(vm_->current_state(), VmState(VmState::Error{text}));
    EXPECT_TRUE(process_gone(*pid));
    EXPECT_FALSE(read_live_pid(paths_.pid_file()).has_value());
    EXPECT_EQ(fs::symlink_status(image).type(), c.type_after);
    auto got = lines();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), (LogLine{LogLevel::Info, "Stopping VM for disk grow…"}));
    EXPECT_EQ(got.back(), (LogLine{LogLevel::Error, text}));
    EXPECT_EQ(recorded(), std::vector<std::string>{"vm stop"}) << "the VM must not be started again";
    EXPECT_TRUE(lock_is_free());
  }
}

// A QEMU that the pid file names after a confirmed stop (here: the stop
// command fails after starting one, while the state still named a QEMU that
// had already gone) stops the grow before the image is touched.
TEST_F(DiskOps, QemuThatAppearsAfterTheStopAbortsTheGrow) {
  make_image(paths_.var_disk(), 1 * kGib);
  EndedProcess gone;
  vm_->set_state(VmState::Running{.pid = gone.pid(), .started_at = time::now()});
  cli_.script(fmt::format("when vm stop\nspawn-child {}\nerr Error: guest busy\nexit 1\n", paths_.pid_file().string()));
  begin_record();
  lines();

  auto result = outcome(vm_->grow_var_disk(2));
  pid_files_.remember();
  auto pid = read_live_pid(paths_.pid_file());
  ASSERT_TRUE(pid.has_value());
  auto text = fmt::format("qemu (pid {}) appeared before the resize — aborting disk grow", *pid);
  EXPECT_EQ(result, text);
  EXPECT_EQ(length_of(paths_.var_disk()), 1 * kGib);
  EXPECT_EQ(vm_->current_state(), VmState(VmState::Error{"Error: guest busy"})) << "the grow sets no state here";
  auto got = lines();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), (LogLine{LogLevel::Error, text}));
  EXPECT_EQ(recorded(), std::vector<std::string>{"vm stop"});
  EXPECT_TRUE(lock_is_free());
}

// A start that fails after the resize: the larger image stays, the grow
// reports the start's error without logging it again.
TEST_F(DiskOps, FailedRestartIsReportedAfterTheGrow) {
  make_image(paths_.var_disk(), 1 * kGib);
  cli_.set("vm.start.fail", "no image");
  lines();
  auto text = "var.btrfs grown, but the VM failed to restart: Error: no image";
  EXPECT_EQ(outcome(vm_->grow_var_disk(3)), text);
  EXPECT_EQ(length_of(paths_.var_disk()), 3 * kGib);
  EXPECT_EQ(vm_->current_state(), VmState(VmState::Error{"Error: no image"}));
  auto got = lines();
  ASSERT_GE(got.size(), 3u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], (LogLine{LogLevel::Info, "Grew var.btrfs to 3 GiB. Restarting VM…"}));
  EXPECT_EQ(got[1], (LogLine{LogLevel::Info, "Starting VM via `lunaric vm start`…"}));
  EXPECT_TRUE(std::none_of(got.begin(), got.end(), [&](const LogLine& l) { return l.text == text; }));
  EXPECT_TRUE(lock_is_free());
}

// While a start holds the lifecycle lock, both operations give up at their
// lock limit and do nothing.
TEST_F(DiskOps, BothGiveUpWhileAStartHoldsTheLock) {
  auto gate = home_ / "gate";
  cli_.script(fmt::format("when vm start\nwait-file {}\nexit 0\n", gate.string()));
  make_image(paths_.var_disk(), 1 * kGib, "old");
  begin_record();
  auto start = rt::asio::co_spawn(rt::executor(), vm_->start(), rt::asio::use_future);
  // The start has begun once it says so; its line comes after the state.
  LogLine starting{LogLevel::Info, "Starting VM via `lunaric vm start`…"};
  auto before = drain_until(*log_, starting);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.back(), starting) << ::testing::PrintToString(before);
  ASSERT_TRUE(vm_->current_state().is<VmState::Starting>());

  struct Case {
    const char* name;
    std::function<rt::Task<void>(rt::Duration)> op;
    const char* text;
  };
  const Case cases[] = {
      {"disk grow", [&](rt::Duration limit) { return vm_->grow_var_disk(30, limit); },
       "another VM lifecycle operation is still running — disk grow not started"},
      {"/var reset", [&](rt::Duration limit) { return vm_->reset_var(limit); },
       "another VM lifecycle operation is still running — /var reset not started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(c.op(300ms)), c.text);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 250ms) << "gave up before the limit";
    EXPECT_LT(waited, 20s) << "the given limit was not used";
    EXPECT_EQ(lines(), (std::vector<LogLine>{{LogLevel::Error, c.text}}));
    EXPECT_TRUE(vm_->current_state().is<VmState::Starting>());
  }

  home_.write("gate", "");
  ASSERT_EQ(start.wait_for(20s), std::future_status::ready);
  start.get();
  EXPECT_EQ(recorded(), std::vector<std::string>{"vm start"}) << "nothing may be stopped or reset";
  EXPECT_EQ(length_of(paths_.var_disk()), 1 * kGib);
  EXPECT_EQ(head_of(paths_.var_disk(), 3), "old");
}

// A reset stops a running VM, has the CLI replace /var and leaves the VM
// stopped; a failing reset gives the CLI run's text.
TEST_F(DiskOps, ResetLeavesTheVmStopped) {
  struct Case {
    const char* name;
    bool running_before;
    std::optional<int> reset_exit;
    const char* result;
  };
  const Case cases[] = {
      {"running VM", true, std::nullopt, "ok"},
      {"stopped VM", false, std::nullopt, "ok"},
      {"failing reset", true, 3, "vm reset failed (exit 3): Error: /var reset failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reset_exit)
      cli_.set("reset.exit", std::to_string(*c.reset_exit));
    else
      cli_.unset("reset.exit");
    make_image(paths_.var_disk(), 1 * kGib, "old data");
    std::optional<std::int32_t> before;
    if (c.running_before) {
      before = start_vm();
      ASSERT_TRUE(before.has_value());
    } else {
      lines();
      begin_record();
    }

    EXPECT_EQ(outcome(vm_->reset_var()), c.result);

    EXPECT_EQ(vm_->current_state(), VmState(VmState::Stopped{}));
    EXPECT_FALSE(read_live_pid(paths_.pid_file()).has_value());
    if (before) {
      EXPECT_TRUE(process_gone(*before));
    }
    bool replaced = !c.reset_exit;
    EXPECT_EQ(length_of(paths_.var_disk()), replaced ? 8 * kGib : 1 * kGib);
    EXPECT_EQ(head_of(paths_.var_disk(), 8), replaced ? std::string(8, '\0') : "old data");

    std::vector<LogLine> want;
    if (before) {
      want = {{LogLevel::Info, "Stopping VM for /var reset…"},
              {LogLevel::Info, "Stopping VM via `lunaric vm stop`…"},
              {LogLevel::Info, fmt::format("vm stop: Stopping VM (qemu pid {})\nVM stopped", *before)}};
    }
    want.push_back({LogLevel::Info, "Running `lunaric vm reset --yes`…"});
    auto got = lines();
    ASSERT_EQ(got.size(), want.size() + 1) << ::testing::PrintToString(got);
    EXPECT_EQ(std::vector<LogLine>(got.begin(), got.end() - 1), want);
    if (replaced) {
      EXPECT_EQ(got.back().level, LogLevel::Info);
      EXPECT_TRUE(got.back().text.starts_with("vm reset: [1/3] Wiping persistent /var")) << got.back();
    } else {
      EXPECT_EQ(got.back(), (LogLine{LogLevel::Error, c.result}));
    }

    auto want_commands =
        before ? std::vector<std::string>{"vm stop", "vm reset --yes"} : std::vector<std::string>{"vm reset --yes"};
    EXPECT_EQ(recorded(), want_commands);
    EXPECT_TRUE(lock_is_free());
  }
}

}  // namespace
}  // namespace core::vm
