/*
 * Keeps a published list of projects and renews it by running the CLI once or more per project
 * directory. rescan lists the directories on a blocking thread, lets a limited number of workers
 * load them, and publishes the sorted result in one step. Loading tries a read several times and
 * then falls back to the earlier entry or to what the path alone tells. Rescans take turns on a
 * lock, while snapshot and subscribe can be used at any time and see the previous projects until
 * the new list is sent.
 */
#include "core/projects/projects/catalog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "core/services/cli/cli_runner.hpp"
#include "core/projects/projects/config_reply.hpp"
#include "core/projects/projects/config_show.hpp"
#include "core/foundation/rt/notify.hpp"

namespace core::projects {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Triples from 50 ms: attempts 0, 1 and 2 give 50, 150 and 450 ms.
rt::Duration retry_delay(int attempt) {
  rt::Duration d = 50ms;
  for (int i = 0; i < attempt; ++i) d *= 3;
  return d;
}

// Used as the identity of a directory when lists are compared. A path that cannot be resolved,
// such as a missing one, stands for itself instead of failing.
fs::path canonical_form(const fs::path& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  return ec ? path : c;
}

namespace {

// stat follows links, so a link to a regular file counts, but a directory of that name does not.
bool holds_project_file(const fs::path& directory) {
  struct stat st;
  return ::stat((directory / "lunaric.yaml").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Lists the direct children of the root that hold a project file. Links to directories and names
// that start with a dot are left out. No root, or one that cannot be opened, gives an empty list,
// and an error midway keeps what was found before it.
std::vector<fs::path> enumerate_internal(const std::optional<fs::path>& root) {
  std::vector<Project> found;  // path and name only, for the shared name order
  if (!root) return {};
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    if (!entry.is_directory(type_ec) || entry.is_symlink(type_ec)) continue;
    const std::string name = entry.path().filename().native();
    if (name.starts_with(".")) continue;
    const fs::path dir = *root / entry.path().filename();
    if (!holds_project_file(dir)) continue;
    Project p;
    p.path = dir;
    p.name = project_name(dir);
    found.push_back(std::move(p));
  }
  sort_by_name(found);
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& p : found) out.push_back(std::move(p.path));
  return out;
}

std::vector<fs::path> enumerate_external(const std::vector<fs::path>& externals,
                                         const std::set<fs::path>& internal_canonical) {
  std::vector<fs::path> out;
  for (const auto& listed : externals) {
    fs::path c = canonical_form(listed);
    // Compares canonical paths, so a listed directory that is already found under the root is not
    // shown twice, even if it was listed through a link.
    if (!holds_project_file(c) || internal_canonical.contains(c)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

// An earlier entry is returned whole, so a project whose reads fail for a while keeps its last
// known data. Without one, the entry is built from the path and a look for the state file.
Project fallback_project(const fs::path& directory, bool is_external, const std::optional<Project>& earlier) {
  if (earlier) return *earlier;
  Project p;
  p.path = directory;
  p.name = project_name(directory);
  p.supported_targets = SupportedTargetsSpec{SupportedTargetsSpec::Unspecified{}};
  p.has_state = state_file_exists(directory);
  p.is_external = is_external;
  return p;
}

std::shared_ptr<ProjectsCatalog> ProjectsCatalog::create(std::shared_ptr<cli::CliRunner> runner) {
  return create(std::move(runner), Options{});
}

std::shared_ptr<ProjectsCatalog> ProjectsCatalog::create(std::shared_ptr<cli::CliRunner> runner, Options options) {
  return std::make_shared<ProjectsCatalog>(std::move(runner), options);
}

ProjectsCatalog::ProjectsCatalog(std::shared_ptr<cli::CliRunner> runner, Options options)
    : runner_(std::move(runner)), options_(options) {}

ProjectsSnapshot ProjectsCatalog::snapshot() const { return published_.borrow(); }

rt::Watch<ProjectsSnapshot>::Receiver ProjectsCatalog::subscribe() const { return published_.subscribe(); }

// One attempt: runs the CLI in the directory and decodes its output. A start that throws, a
// missing run, a timeout, a failed run and an unreadable reply all give std::nullopt, so the
// caller sees one kind of failure and can retry.
rt::Task<std::optional<Project>> ProjectsCatalog::read_once(fs::path directory, bool is_external) const {
  std::string run_id;
  try {
    run_id = runner_->start(config_show_args(directory), directory, std::nullopt, {});
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  auto run = co_await runner_->await_completion(run_id, options_.read_limit);
  if (!run) co_return std::nullopt;
  if (run->status.is_running()) {
    // Outlasted its limit: stop it so that no read is left behind.
    try {
      runner_->kill_run(run_id, options_.kill_grace);
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
  }
  if (!run->status.get_if<cli::Status::Succeeded>()) co_return std::nullopt;
  std::string output;
  for (std::size_t i = 0; i < run->output_lines.size(); ++i) {
    // Puts line feeds between the lines only, with none at the end.
    if (i) output += '\n';
    output += run->output_lines[i];
  }
  try {
    Project p = read_config_output(output).into_project(directory);
    p.is_external = is_external;
    co_return p;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

rt::Task<Project> ProjectsCatalog::load_project(fs::path directory, bool is_external,
                                                std::optional<Project> earlier) const {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (auto p = co_await read_once(directory, is_external)) co_return std::move(*p);
    // Waits between attempts but not after the last one, where it would just delay the fallback.
    if (attempt + 1 < kReadAttempts) co_await rt::sleep_for(retry_delay(attempt));
  }
  // Looks at the file system, so it runs on a blocking thread. The captures are copies and do not
  // depend on this frame's variables.
  auto fallback = [directory, is_external, earlier] { return fallback_project(directory, is_external, earlier); };
  co_return co_await rt::spawn_blocking(fallback);
}

namespace {

// One rescan's reading: the directories in list order, a slot per
// directory, taken by at most kMaxConcurrentReads workers in order.
struct ScanJobs {
  struct Job {
    fs::path directory;
    bool is_external = false;
    std::optional<Project> earlier;
  };
  // Complete before the first worker starts and not resized afterwards, so workers read it without
  // the lock; `next`, `workers_left` and `results` are changed under `mu` once they run.
  std::vector<Job> jobs;
  std::mutex mu;
  std::size_t next = 0;
  std::size_t workers_left = 0;
  std::vector<std::optional<Project>> results;  // empty: the read ended abnormally
  rt::Notify done;
};

}  // namespace

// A worker of one rescan: reads directories one after another until none
// is left.
static rt::Task<void> scan_worker(std::shared_ptr<const ProjectsCatalog> self, std::shared_ptr<ScanJobs> scan,
                                  rt::Task<Project> (*load)(const ProjectsCatalog&, fs::path, bool,
                                                            std::optional<Project>)) {
  for (;;) {
    std::size_t i;
    {
      // Held just long enough to take an index, so two workers never get the same directory and no
      // lock is held across the co_await below.
      std::lock_guard lock(scan->mu);
      if (scan->next == scan->jobs.size()) break;
      i = scan->next++;
    }
    auto& job = scan->jobs[i];
    try {
      Project p = co_await load(*self, job.directory, job.is_external, job.earlier);
      std::lock_guard lock(scan->mu);
      scan->results[i] = std::move(p);
    } catch (const std::exception&) {
      // This directory is missing from the snapshot.
    }
  }
  std::lock_guard lock(scan->mu);
  // Reached even if loads threw, because the loop catches those exceptions. The last worker to
  // leave wakes the rescan.
  if (--scan->workers_left == 0) scan->done.notify_waiters();
}

rt::Task<void> ProjectsCatalog::rescan(std::optional<fs::path> root, std::vector<fs::path> externals) {
  // Keeps the catalog alive until the rescan ends; each worker holds a copy as well.
  auto self = shared_from_this();
  // Held to the end, so a second rescan starts only after this one has published its list.
  auto held = co_await rescan_lock_.lock();

  // Changes the flags alone, so subscribers keep seeing the old projects while the new ones load.
  published_.send_if_modified([](ProjectsSnapshot& s) {
    s.is_loading = true;
    s.last_error.reset();
    return true;
  });

  auto enumerate = [this, root, externals] {
    std::vector<fs::path> internal = enumerate_internal(root);
    std::set<fs::path> internal_set;
    for (const auto& d : internal) internal_set.insert(canonical_form(d));
    std::vector<fs::path> external = enumerate_external(externals, internal_set);
    std::set<fs::path> external_set(external.begin(), external.end());
    auto scan = std::make_shared<ScanJobs>();
    // Earlier entries by canonical path; a later one replaces an earlier one.
    std::map<fs::path, Project> earlier;
    for (auto& p : published_.borrow().projects) {
      fs::path key = canonical_form(p.path);
      earlier.insert_or_assign(std::move(key), std::move(p));
    }
    auto add = [&](const fs::path& directory) {
      ScanJobs::Job job;
      job.directory = directory;
      // enumerate_external has already dropped the directories found under the root, so those
      // never match here.
      job.is_external = external_set.contains(canonical_form(directory));
      if (auto it = earlier.find(canonical_form(directory)); it != earlier.end()) job.earlier = it->second;
      scan->jobs.push_back(std::move(job));
    };
    for (const auto& d : internal) add(d);
    for (const auto& d : external) add(d);
    return scan;
  };
  std::shared_ptr<ScanJobs> scan = co_await rt::spawn_blocking(enumerate);

  // With no jobs there would be no worker to send the signal, and the wait would not end.
  if (!scan->jobs.empty()) {
    scan->results.resize(scan->jobs.size());
    const std::size_t workers = std::min(kMaxConcurrentReads, scan->jobs.size());
    // Taken before any worker starts, because the last one may signal before this coroutine gets
    // to the wait.
    rt::Notify::Waiter all_done = scan->done.waiter();
    // Set before the spawns, since a worker that finishes early counts it down at once.
    scan->workers_left = workers;
    auto load = +[](const ProjectsCatalog& c, fs::path d, bool ext, std::optional<Project> e) {
      return c.load_project(std::move(d), ext, std::move(e));
    };
    for (std::size_t w = 0; w < workers; ++w) rt::spawn(scan_worker(self, scan, load));
    co_await all_done.wait();
  }

  ProjectsSnapshot next;
  for (auto& r : scan->results)
    if (r) next.projects.push_back(std::move(*r));
  // Puts internal and external projects into one name order; until here they stand in job order,
  // whichever worker finished first.
  sort_by_name(next.projects);
  published_.send(std::move(next));
}

}  // namespace core::projects
