// The catalogue of the user's projects: the directories directly under the
// projects root and the imported external ones that hold a `lunaric.yaml`,
// each read through the product CLI's `config show` (config_reply.hpp), and
// the sorted list published as a ProjectsSnapshot on a latest-value channel.
//
//   auto catalog = ProjectsCatalog::create(runner);
//   co_await catalog->rescan(root, externals);   // never fails
//   ProjectsSnapshot now = catalog->snapshot();
//   auto rx = catalog->subscribe();              // next publication first
//
// A rescan publishes twice: at its start (the previous list, `is_loading`
// true, no error) and at its end (the new list, not loading). Rescans run
// one at a time, in the order they were asked for; each reads at most
// kMaxConcurrentReads directories at once, each read up to 3 times (50 ms,
// then 150 ms apart) with a time limit; a read that outlasts its limit has
// its CLI run stopped. A directory whose reads all fail keeps its entry of
// the previous list, or gets a bare entry named after it. Directories are
// compared by their canonical paths.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/projects/projects/ordered_lock.hpp"
#include "core/projects/projects/project.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"

namespace core::cli {
class CliRunner;
}

namespace core::projects {

inline constexpr std::size_t kMaxConcurrentReads = 6;
inline constexpr int kReadAttempts = 3;
inline constexpr rt::Duration kReadLimit = std::chrono::seconds(30);
// Between SIGINT and SIGKILL for a read stopped at its limit.
inline constexpr rt::Duration kReadKillGrace = std::chrono::seconds(3);

// The wait after failed attempt `attempt` (0-based): 50 ms times 3^attempt.
rt::Duration retry_delay(int attempt);

// The path with links and relative parts resolved, or the path unchanged
// when that fails.
std::filesystem::path canonical_form(const std::filesystem::path& path);

// The project directories directly under `root`: real directories (not
// links to them) whose name does not begin with "." and that hold a regular
// `lunaric.yaml` (links followed), as root/name, sorted by lower-cased name
// then bytes. Empty when there is no root or it cannot be listed.
std::vector<std::filesystem::path> enumerate_internal(const std::optional<std::filesystem::path>& root);

// The canonical form of each listed path, in order, kept when it holds a
// regular `lunaric.yaml` and is not among `internal_canonical`.
std::vector<std::filesystem::path> enumerate_external(const std::vector<std::filesystem::path>& externals,
                                                      const std::set<std::filesystem::path>& internal_canonical);

// The entry of a directory whose reads all failed: `earlier` unchanged when
// there is one, else a bare entry named after the directory with
// unspecified targets and has_state read now.
Project fallback_project(const std::filesystem::path& directory, bool is_external,
                         const std::optional<Project>& earlier);

class ProjectsCatalog : public std::enable_shared_from_this<ProjectsCatalog> {
 public:
  struct Options {
    rt::Duration read_limit = kReadLimit;
    rt::Duration kill_grace = kReadKillGrace;
  };

  static std::shared_ptr<ProjectsCatalog> create(std::shared_ptr<cli::CliRunner> runner);
  static std::shared_ptr<ProjectsCatalog> create(std::shared_ptr<cli::CliRunner> runner, Options options);

  // A copy of the current snapshot; never waits for a rescan.
  ProjectsSnapshot snapshot() const;
  // A receiver whose first change is the next publication.
  rt::Watch<ProjectsSnapshot>::Receiver subscribe() const;

  // Scans `root` (absent: no projects root) and `externals`, then publishes
  // the new list. Completes after the publication.
  rt::Task<void> rescan(std::optional<std::filesystem::path> root, std::vector<std::filesystem::path> externals);

  ProjectsCatalog(std::shared_ptr<cli::CliRunner> runner, Options options);

 private:
  rt::Task<std::optional<Project>> read_once(std::filesystem::path directory, bool is_external) const;
  rt::Task<Project> load_project(std::filesystem::path directory, bool is_external,
                                 std::optional<Project> earlier) const;

  std::shared_ptr<cli::CliRunner> runner_;
  Options options_;
  rt::Watch<ProjectsSnapshot> published_{ProjectsSnapshot{}};
  OrderedLock rescan_lock_;
};

}  // namespace core::projects
