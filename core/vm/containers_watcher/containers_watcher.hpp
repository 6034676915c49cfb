// The containers of the development VM as the host's `docker` client reports
// them, newest first, published on a latest-value channel.
//
// While the VM runs, `supervise_container_events` keeps one task following
// `docker events`; each event line triggers a `docker ps` refresh, at once
// when the last one is at least 400 ms old, otherwise after a 400 ms wait. A
// cycle that ends is retried 2 s later.
//
//   auto watcher = ContainersWatcher::create(std::nullopt, std::nullopt);
//   rt::spawn(supervise_container_events(supervisor.subscribe(), watcher));
//   auto rx = watcher->subscribe();
//   auto list = co_await rx.changed();
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/base/error.hpp"
#include "core/foundation/models/container_record.hpp"
#include "core/foundation/models/vm_state.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::containers_watcher {

using ContainerList = std::vector<models::ContainerRecord>;
using Locator = std::function<std::optional<std::filesystem::path>()>;

// A docker command that could not run or ended with a failure status.
class DockerError : public core::Error {
 public:
  using core::Error::Error;
};

inline constexpr std::chrono::milliseconds kSettle{400};
// How often the events stream is drained during a settle.
inline constexpr std::chrono::milliseconds kSettleDrainStep{50};
inline constexpr std::chrono::seconds kRetry{2};

class ContainersWatcher : public std::enable_shared_from_this<ContainersWatcher> {
 public:
  // `locate` finds the docker program; by default `locate_docker`.
  static std::shared_ptr<ContainersWatcher> create(std::optional<std::filesystem::path> socket,
                                                   std::optional<std::filesystem::path> preferred_socket,
                                                   Locator locate = {});

  // A copy of the published list.
  ContainerList snapshot() const;
  // A receiver that has already seen the current list.
  rt::Watch<ContainerList>::Receiver subscribe() const;
  // The preferred socket when it exists on disk, else the other one untested.
  std::optional<std::filesystem::path> choose_socket() const;

  // Runs `docker ps` once and publishes its list (even when unchanged).
  rt::Task<void> refresh_snapshot();
  // One cycle over `docker events`; ends when the stream ends.
  rt::Task<void> run_event_loop_once();
  // Cycles forever, 2 s apart.
  rt::Task<void> run_event_loop();
  // `docker rm -f -- <id>`, then a refresh. Throws core::Error with the text
  // the page shows; an id that begins with "-" is refused before anything
  // runs: "invalid container id: {id}".
  rt::Task<void> kill_container(std::string id);

  // Private to create(); public for std::make_shared.
  struct Private {};
  ContainersWatcher(Private, std::optional<std::filesystem::path> socket,
                    std::optional<std::filesystem::path> preferred_socket, Locator locate);

 private:
  // Empties the list when the chosen socket has gone; false then.
  bool socket_usable(const std::optional<std::filesystem::path>& chosen);

  std::optional<std::filesystem::path> socket_;
  std::optional<std::filesystem::path> preferred_socket_;
  Locator locate_;
  rt::Watch<ContainerList> containers_{ContainerList{}};
  std::mutex warned_mu_;
  bool warned_ = false;
};

// The docker program: the first regular file named "docker" in the PATH
// directories, then in /opt/homebrew/bin, /usr/local/bin and Docker.app's bin.
std::optional<std::filesystem::path> locate_docker();
// The same search over `path_value` (nullopt: PATH unset) and `extra_dirs`.
std::optional<std::filesystem::path> locate_docker_in(std::optional<std::string_view> path_value,
                                                      const std::vector<std::string>& extra_dirs);

// No arguments without a socket, else "-H" "unix://{socket}".
std::vector<std::string> docker_host_flag(const std::optional<std::filesystem::path>& socket);

// Standard output of `docker ps --no-trunc --format {{json .}}`; throws
// DockerError when docker cannot start or fails.
rt::Task<std::string> run_docker_ps(std::filesystem::path docker, std::optional<std::filesystem::path> socket);

// One record per readable line, in line order.
ContainerList parse_docker_ps(std::string_view output);
// "k=v,k2=v2" into trimmed pairs; pieces without "=" or with an empty key
// are skipped.
std::vector<std::pair<std::string, std::string>> parse_labels(std::string_view labels);
// docker's "2025-03-01 09:15:02 +0000 UTC", or RFC 3339; nullopt otherwise.
std::optional<time::UtcTime> parse_docker_date(std::string_view text);

// Runs the events loop while the VM is Running; ends when the state channel
// closes.
rt::Task<void> supervise_container_events(rt::Watch<models::VmState>::Receiver vm_state,
                                          std::shared_ptr<ContainersWatcher> watcher);

}  // namespace core::containers_watcher
