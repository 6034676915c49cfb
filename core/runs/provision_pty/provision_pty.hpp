// The product CLI's `provision` command on a pseudo-terminal, where the user
// or an agent can answer its questions. A ProvisionPty builds the command
// line, keeps the last 256 KiB of the output for later readers (the capture)
// and cancels the child together with the CLI's run containers.
//
//   auto run = ProvisionPty::start(cli, dir, "qemux86-64", {}, {}, {}, 120, 32);
//   auto out = run.subscribe_output();       // output from now on
//   run.capture_snapshot(4096);              // the last 4 KiB so far
//   run.cancel();                            // SIGINT; containers at 500 ms; SIGKILL at 3 s
//
// Copies share the child and the capture. The reader runs from the start:
// output printed before a subscriber exists reaches only the capture. With
// `wait_for_subscriber`, it starts with the first subscribe_output(), which
// then gets everything from the first byte (the child meanwhile waits on a
// full terminal at worst).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/runs/pty/pty_core.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"

namespace core::provision_pty {

struct ProvisionState {
  struct Running {
    bool operator==(const Running&) const = default;
  };
  struct Exited {
    std::optional<int> code;  // 1 for a child ended by a signal; none when unreadable
    bool operator==(const Exited&) const = default;
  };
  std::variant<Running, Exited> value;

  static ProvisionState running() { return {Running{}}; }
  static ProvisionState exited(std::optional<int> code) { return {Exited{code}}; }
  bool is_running() const { return std::holds_alternative<Running>(value); }
  bool operator==(const ProvisionState&) const = default;
};

}  // namespace core::provision_pty

// The provisioning state's rules for the core: the end is Exited with the
// code; the first output changes nothing.
namespace core::pty {

template <>
struct PtyState<provision_pty::ProvisionState> {
  static provision_pty::ProvisionState exited(std::optional<int> code) {
    return provision_pty::ProvisionState::exited(code);
  }
  static bool on_first_output(provision_pty::ProvisionState&) { return false; }
  static bool is_finished(const provision_pty::ProvisionState& s) { return !s.is_running(); }
};

}  // namespace core::pty

namespace core::provision_pty {

// One chunk of output as read (1 to 4,096 bytes).
struct ProvisionBytes {
  std::shared_ptr<const std::string> bytes;
};

// A run's status as the pages see it: "running", "succeeded", "failed" or
// "cancelled", with the exit code when there is one.
struct ProvisionStatus {
  std::string status;
  std::optional<int> exit_code;
  bool operator==(const ProvisionStatus&) const = default;
};

// Running: "running"; exited 0: "succeeded" 0; exited with another code:
// "failed" with it, or "cancelled" with it when `cancelled` (the run was
// cancelled); exited without a code: "cancelled".
ProvisionStatus provision_status(const ProvisionState& state, bool cancelled);

// The last `capacity` bytes appended, kept in a ring of fixed size once full.
class CaptureRing {
 public:
  static constexpr std::size_t kCapacity = 262144;

  explicit CaptureRing(std::size_t capacity = kCapacity);
  void append(std::string_view bytes);
  // The last `tail` bytes (all of them without a tail or when fewer are kept).
  std::string snapshot(std::optional<std::size_t> tail) const;
  std::size_t size() const { return buf_.size(); }

 private:
  std::size_t capacity_;
  std::string buf_;
  std::size_t head_ = 0;  // once full: where the oldest byte is
};

class ProvisionPty {
 public:
  using Core = pty::PtyCore<ProvisionState, ProvisionBytes>;

  // Runs `cli` with "provision", "--target", target, then "--runtime" and
  // "--profile" with their values when given and not empty, then "--env"
  // NAME=VALUE per value; in `directory`, with the application's environment
  // and TERM=xterm-256color. Throws pty::PtyError with the core's text.
  static ProvisionPty start(const std::filesystem::path& cli, const std::string& directory, const std::string& target,
                            const std::optional<std::string>& runtime, const std::optional<std::string>& profile,
                            const std::map<std::string, std::string>& values, std::uint16_t cols, std::uint16_t rows,
                            bool wait_for_subscriber = false);

  const std::string& directory() const { return shared_->directory; }
  rt::Broadcast<ProvisionBytes>::Receiver subscribe_output() { return core_.subscribe_output(); }
  rt::Watch<ProvisionState>::Receiver subscribe_state() { return core_.subscribe_state(); }
  ProvisionState state() const { return core_.state(); }
  // provision_status of the state; a run that cancel() signalled and that
  // did not exit 0 is "cancelled".
  ProvisionStatus status() const;
  bool is_running() const { return state().is_running(); }

  // A copy of the captured bytes, escape sequences included.
  std::string capture_snapshot(std::optional<std::size_t> tail) const;

  // With the child not yet reaped: SIGINT to its process group now,
  // stop_lunaric_containers(container_socket) 500 ms later and SIGKILL to the
  // group 3 s later if the state is still Running. Returns at once; with the
  // child already reaped it does nothing.
  void cancel(std::optional<std::string> container_socket = std::nullopt);

  rt::Task<bool> write(std::string bytes) { return core_.write(std::move(bytes)); }
  void resize(std::uint16_t cols, std::uint16_t rows) { core_.resize(cols, rows); }
  std::uint32_t pid() const { return core_.pid(); }

 private:
  struct Shared {
    std::string directory;
    mutable std::mutex capture_mu;
    CaptureRing capture;
    std::atomic<bool> cancelled{false};
  };
  ProvisionPty(std::shared_ptr<Shared> shared, Core core) : shared_(std::move(shared)), core_(std::move(core)) {}

  std::shared_ptr<Shared> shared_;
  Core core_;
};

// Stops the product CLI's run containers: the first of "docker" and
// "podman" on PATH whose `ps -q --filter name=^lunaric-run-` succeeds and
// lists any stops them all (`stop -t 2 ID...`). With a socket, "-H"
// "unix://{socket}" goes before the arguments. Reports nothing.
rt::Task<void> stop_lunaric_containers(std::optional<std::string> socket);

}  // namespace core::provision_pty
