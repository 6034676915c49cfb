/*
 * Runs the provisioning command on a pseudo-terminal and records its output in a ring buffer while
 * it runs. The core's reader passes each chunk to a callback that appends to the shared capture
 * under a mutex, and snapshots take the same mutex. Cancelling sets a shared flag, signals the
 * process group and leaves two detached tasks behind, one to stop containers and one to kill a
 * child that is still running. The flag is later combined with the exit code to tell a cancelled
 * run from a failed one.
 */
#include "core/runs/provision_pty/provision_pty.hpp"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/foundation/base/text.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/line_reader.hpp"

namespace core::provision_pty {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ProvisionStatus provision_status(const ProvisionState& state, bool cancelled) {
  // Tested first because std::get below throws if the state still holds Running. A cancel that was
  // sent but has not ended the child therefore still reads "running".
  if (state.is_running()) return {"running", std::nullopt};
  const auto code = std::get<ProvisionState::Exited>(state.value).code;
  if (!code) return {"cancelled", std::nullopt};
  // Comes before the look at `cancelled`: a child that finished with 0 despite the cancel has
  // succeeded.
  if (*code == 0) return {"succeeded", 0};
  return {cancelled ? "cancelled" : "failed", code};
}

// A capacity of 0 is raised to 1, since the ring takes positions modulo capacity_.
CaptureRing::CaptureRing(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  buf_.reserve(std::min<std::size_t>(8192, capacity_));
}

void CaptureRing::append(std::string_view bytes) {
  // A chunk that fills the ring by itself replaces everything. Its last capacity_ bytes are stored
  // from index 0, so the oldest byte is there again and head_ must return to 0.
  if (bytes.size() >= capacity_) {
    buf_.assign(bytes.substr(bytes.size() - capacity_));
    head_ = 0;
    return;
  }
  if (buf_.size() < capacity_) {
    // Filling up: the oldest byte is at 0.
    const std::size_t k = std::min(capacity_ - buf_.size(), bytes.size());
    // Grows by doubling but never asks for more than capacity_, so a run with little output does
    // not pay for the full ring.
    if (buf_.size() + k > buf_.capacity())
      buf_.reserve(std::min(capacity_, std::max(2 * buf_.capacity(), buf_.size() + k)));
    buf_.append(bytes.data(), k);
    bytes.remove_prefix(k);
  }
  // Full: overwrite the oldest bytes.
  while (!bytes.empty()) {
    // Copies at most up to the physical end of the buffer; the next round goes on at index 0. With
    // capacity 8, "abcdef" then "ghij" first fills up with "gh", then "ij" overwrites "ab",
    // leaving "ijcdefgh" with head_ 2.
    const std::size_t k = std::min(bytes.size(), capacity_ - head_);
    std::memcpy(buf_.data() + head_, bytes.data(), k);
    head_ = (head_ + k) % capacity_;
    bytes.remove_prefix(k);
  }
}

std::string CaptureRing::snapshot(std::optional<std::size_t> tail) const {
  const std::size_t take = tail && *tail < buf_.size() ? *tail : buf_.size();
  // Start of the wanted bytes, counted back from the newest. With "ijcdefgh", head_ 2 and a tail
  // of 5 this is (2 + 8 - 5) % 8 = 5: "fgh" up to the end, then "ij" from the front. Before the
  // ring is full head_ is 0 and the formula is simply size minus take.
  const std::size_t from = (head_ + buf_.size() - take) % capacity_;
  const std::size_t first = std::min(take, buf_.size() - from);
  std::string out;
  out.reserve(take);
  out.append(buf_, from, first);
  out.append(buf_, 0, take - first);
  return out;
}

namespace {

std::vector<std::string> provision_args(const std::string& target, const std::optional<std::string>& runtime,
                                        const std::optional<std::string>& profile,
                                        const std::map<std::string, std::string>& values) {
  std::vector<std::string> args = {"provision", "--target", target};
  if (runtime && !runtime->empty()) {
    args.push_back("--runtime");
    args.push_back(*runtime);
  }
  if (profile && !profile->empty()) {
    args.push_back("--profile");
    args.push_back(*profile);
  }
  // The map iterates in name order, so the same values give the same command line each time. Each
  // pair is one argument, so spaces and further "=" signs in a value need no quoting.
  for (const auto& [name, value] : values) {
    args.push_back("--env");
    args.push_back(name + "=" + value);
  }
  return args;
}

// Takes the socket by value because the task outlives the cancel() call that started it.
rt::Task<void> stop_containers_later(std::optional<std::string> socket) {
  co_await rt::sleep_for(500ms);
  co_await stop_lunaric_containers(std::move(socket));
}

// Holds the core until it has looked at the state.
rt::Task<void> kill_if_still_running(ProvisionPty::Core core, std::uint32_t pid) {
  co_await rt::sleep_for(3s);
  // The negative pid addresses the whole process group, so helpers the child started in it are
  // killed too.
  if (core.state().is_running()) (void)::kill(-static_cast<pid_t>(pid), SIGKILL);
}

// Most output kept from an engine's `ps`; container ids are short.
constexpr std::size_t kMaxListing = std::size_t(1) << 20;

// The ids an engine lists, or nullopt when it cannot start or fails.
rt::Task<std::optional<std::vector<std::string>>> list_containers(fs::path engine, std::vector<std::string> args) {
  std::optional<rt::Child> child;
  try {
    child.emplace(rt::Child::spawn(
        {.program = engine, .args = args, .in = rt::Stdio::Null, .out = rt::Stdio::Pipe, .err = rt::Stdio::Null}));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  std::vector<std::string> ids;
  bool utf8 = true;
  std::size_t kept = 0;
  rt::LineReader out(child->take_stdout());
  // Read to the end (the engine must not block on a full pipe), keeping at
  // most kMaxListing bytes.
  for (;;) {
    auto line = co_await out.next_line();
    if (!line) break;
    // An id that would pass the limit is dropped whole, never cut, since part of an id could name
    // something else.
    if (line->empty() || kept + line->size() > kMaxListing) continue;
    kept += line->size();
    utf8 = utf8 && text::is_utf8(*line);
    ids.push_back(std::move(*line));
  }
  std::optional<rt::ExitStatus> status;
  try {
    status = co_await child->wait();
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (!status->success()) co_return std::nullopt;
  // One bad line voids the whole list, though only after the engine has been read to its end and
  // waited for.
  if (!utf8) ids.clear();  // not text: nothing listed
  co_return ids;
}

rt::Task<void> run_and_wait(fs::path engine, std::vector<std::string> args) {
  try {
    auto child = rt::Child::spawn(
        {.program = engine, .args = args, .in = rt::Stdio::Null, .out = rt::Stdio::Null, .err = rt::Stdio::Null});
    (void)co_await child.wait();
  } catch (const std::exception&) {
  }
}

}  // namespace

ProvisionPty ProvisionPty::start(const fs::path& cli, const std::string& directory, const std::string& target,
                                 const std::optional<std::string>& runtime, const std::optional<std::string>& profile,
                                 const std::map<std::string, std::string>& values, std::uint16_t cols,
                                 std::uint16_t rows, bool wait_for_subscriber) {
  pty::PtyCommand command{.program = cli.string(),
                          .args = provision_args(target, runtime, profile, values),
                          .cwd = fs::path(directory),
                          .env = {{"TERM", "xterm-256color"}}};
  // Created before the spawn because the reader may deliver output at once. The callback holds its
  // own reference, so the capture stays valid even when every ProvisionPty copy is gone.
  auto shared = std::make_shared<Shared>();
  shared->directory = directory;
  auto on_chunk = [shared](std::string_view bytes) {
    std::lock_guard lock(shared->capture_mu);
    shared->capture.append(bytes);
  };
  auto core = Core::spawn(command, cols, rows, ProvisionState::running(), std::move(on_chunk), wait_for_subscriber);
  return ProvisionPty(std::move(shared), std::move(core));
}

ProvisionStatus ProvisionPty::status() const { return provision_status(state(), shared_->cancelled.load()); }

std::string ProvisionPty::capture_snapshot(std::optional<std::size_t> tail) const {
  std::lock_guard lock(shared_->capture_mu);
  return shared_->capture.snapshot(tail);
}

void ProvisionPty::cancel(std::optional<std::string> container_socket) {
  const std::uint32_t pid = core_.pid();
  // The check also protects this process: kill() with 0 would signal the caller's own group.
  if (pid == 0) return;  // already reaped
  // Marked before the signal, so whoever sees the end sees the mark.
  shared_->cancelled.store(true);
  (void)::kill(-static_cast<pid_t>(pid), SIGINT);
  rt::spawn(stop_containers_later(std::move(container_socket)));
  // Neither task is awaited, so cancel() returns at once. The copied core lets this one read the
  // state even if the ProvisionPty is destroyed meanwhile.
  rt::spawn(kill_if_still_running(core_, pid));
}

rt::Task<void> stop_lunaric_containers(std::optional<std::string> socket) {
  const char* path = ::getenv("PATH");
  if (!path) co_return;
  std::vector<std::string> host;
  if (socket) host = {"-H", "unix://" + *socket};
  static constexpr const char* kEngines[] = {"docker", "podman"};
  for (const char* name : kEngines) {
    auto engine = rt::find_on_path(name, path);
    if (!engine) continue;
    std::vector<std::string> ps = host;
    for (const char* a : {"ps", "-q", "--filter", "name=^lunaric-run-"}) ps.emplace_back(a);
    auto ids = co_await list_containers(*engine, ps);
    // An engine that fails and one that lists nothing are treated alike: the next one is asked.
    // The loop ends at the first engine that lists an id, even if its `stop` then fails.
    if (!ids || ids->empty()) continue;
    std::vector<std::string> stop = host;
    for (const char* a : {"stop", "-t", "2"}) stop.emplace_back(a);
    stop.insert(stop.end(), ids->begin(), ids->end());
    co_await run_and_wait(*engine, stop);
    co_return;
  }
}

}  // namespace core::provision_pty
