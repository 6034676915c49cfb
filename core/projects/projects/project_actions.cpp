/*
 * Creates, deletes, renames and duplicates whole project directories, combining runs of the
 * command-line tool with direct file operations. Each action checks its input, does its work in
 * steps it awaits one after another, and ends with a catalogue rescan; a step that throws skips
 * the rest, the rescan included. Rename and duplicate share one check, `sibling_target`, while
 * create and delete share `run_cli` and interpret the run's status themselves. Blocking work goes
 * to `rt::spawn_blocking` in lambdas that capture copies, so they do not depend on the coroutine's
 * locals. Errors from the lower layers are turned into `ActionError` where they occur.
 */
#include "core/projects/projects/project_actions.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/projects/projects/catalog.hpp"
#include "core/projects/projects/projects_root.hpp"

namespace core::projects_actions {

namespace fs = std::filesystem;

namespace {

// Deletion takes this entry as the sign that `clean` must run, and the copy leaves it out at every
// depth, so a duplicate does not start with the state of its source.
constexpr const char* kStateEntry = ".lunaric-state";

std::string display(const fs::path& p) { return text::utf8_lossy(p.native()); }

// An exit code of 3 gives "Some(3)", and no code gives "None"; the messages of `cli_failed` and
// the tests rely on this exact form.
std::string exit_text(std::optional<int> code) { return code ? fmt::format("Some({})", *code) : std::string("None"); }

// Whether `p` names anything, links followed (a dangling link names nothing).
bool exists_followed(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_directory_followed(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The parent the way a path's components give it: trailing separators do
// not count, and a root or an empty path has none. A single relative name
// has the empty path as its parent.
std::optional<fs::path> parent_of(const fs::path& p) {
  // Stripping the slashes matters because `parent_path()` of "/p/a/" is "/p/a": a sibling built on
  // that would land inside the project instead of beside it. Here "/p/a/" gives "/p", "a" gives an
  // empty path, so that joining a name yields a plain relative one, and "/" strips down to nothing
  // and has no parent.
  std::string s = p.native();
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return std::nullopt;
  return fs::path(s).parent_path();
}

// Whether any line says "no such volume", in any mix of cases (full Unicode
// lower-casing, as for the whole output; the phrase never spans lines).
bool mentions_no_such_volume(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    // A line may hold NUL bytes, so it is searched piece by piece between them. For "x\0No Such
    // Volume" the first piece is "x", the prefix up to and including the NUL is dropped, and the
    // second piece matches. With no NUL left, `substr(0, npos)` takes the whole rest and the loop
    // ends after it.
    std::string_view rest = line;
    while (true) {
      const auto nul = rest.find('\0');
      const std::string_view part = rest.substr(0, nul);
      const bool found = text::to_lowercase(part).find("no such volume") != std::string::npos;
      if (found) return true;
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  return false;
}

// The target of a creation once the root is ready; throws ActionError.
fs::path prepare_creation(const fs::path& root, const std::string& name) {
  struct stat st;
  // Only a root that exists as something else is refused here. When `stat` fails, the decision is
  // left to `create_directories`: for a root below a regular file, such as "file/sub", `stat`
  // fails, this check passes, and the error reported is the one from creating the directory.
  if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    throw ActionError::preflight_failed(fmt::format("projects root '{}' exists but is not a directory", display(root)));
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec)
    throw ActionError::preflight_failed(
        fmt::format("could not create projects root '{}': {}", display(root), os_error_text(ec.value())));
  // The project directory itself is only named, not made; making it is the work of the `init` run
  // that follows.
  fs::path directory = root / name;
  if (exists_followed(directory)) throw ActionError::already_exists(name, root);
  return directory;
}

}  // namespace

ActionError ActionError::invalid_name(std::string_view name, std::string_view reason) {
  return {Kind::InvalidName, fmt::format("invalid name '{}': {}", name, reason)};
}

ActionError ActionError::already_exists(std::string_view name, const fs::path& containing) {
  return {Kind::AlreadyExists, fmt::format("a project named '{}' already exists at {}", name, display(containing))};
}

ActionError ActionError::directory_not_found(const fs::path& directory) {
  return {Kind::DirectoryNotFound, fmt::format("project directory not found: {}", display(directory))};
}

ActionError ActionError::preflight_failed(std::string_view text) {
  return {Kind::PreflightFailed, fmt::format("preflight failed: {}", text)};
}

ActionError ActionError::cli_failed(std::string_view message, std::optional<int> exit_code) {
  // Of these factories this one alone passes a code on to the constructor, so `exit_code()` is
  // empty for the other kinds.
  return {Kind::CliFailed, fmt::format("lunaric CLI failed (exit {}): {}", exit_text(exit_code), message), exit_code};
}

ActionError ActionError::filesystem_error(std::error_code error) {
  return {Kind::FilesystemError, fmt::format("filesystem error: {}", os_error_text(error.value()))};
}

ActionError ActionError::trash_failed(std::string_view text) {
  return {Kind::TrashFailed, fmt::format("could not move to trash: {}", text)};
}

std::string human_error(const ActionError& error) { return error.what(); }

void to_json(nlohmann::ordered_json& j, const CreatedProject& project) {
  j = nlohmann::ordered_json{{"directory", display(project.directory)}, {"name", project.name}};
}

void validate_project_name(std::string_view name) {
  // The first matching rule wins, so ".hidden/x" is reported for its dot and not for its slash.
  // The dot rule also refuses "." and "..", and the separator rule keeps the name a single path
  // component: joining an absolute name would replace the parent directory altogether.
  const char* reason = nullptr;
  if (name.empty())
    reason = "name cannot be empty";
  else if (name.front() == '.')
    reason = "name cannot start with '.'";
  else if (name.find_first_of("/\\") != std::string_view::npos)
    reason = "name cannot contain path separators";
  else if (name.size() > kMaxNameBytes)
    reason = "name is too long (max 128 characters)";
  if (reason) throw ActionError::invalid_name(name, reason);
}

std::error_code copy_dir_skipping_state(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // The destination is made before the source is opened, so a source that cannot be listed still
  // leaves an empty destination behind.
  fs::create_directories(to, ec);
  if (ec) return ec;
  fs::directory_iterator it(from, ec);
  // A failed `increment` sets `ec` and ends the loop, and the return after the loop hands that
  // error on.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path source = it->path();
    const fs::path name = source.filename();
    if (name == kStateEntry) continue;
    const fs::path target = to / name;
    // `symlink_status` does not follow links. With a following status, a link to a directory would
    // be copied as a full tree, and a link pointing back up the tree would make the recursion go
    // round.
    const fs::file_type type = it->symlink_status(ec).type();
    if (ec) return ec;
    if (type == fs::file_type::symlink) {
      const fs::path link = fs::read_symlink(source, ec);
      if (ec) return ec;
      fs::create_symlink(link, target, ec);
    } else if (type == fs::file_type::directory) {
      ec = copy_dir_skipping_state(source, target);
    } else if (type == fs::file_type::regular) {
      fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    }
    // Covers all three branches above. An entry of another type passes through with `ec` still
    // clear and is simply skipped.
    if (ec) return ec;
  }
  return ec;
}

std::optional<std::string> last_non_blank_line(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!text::trim_white_space(*it).empty()) return *it;
  return std::nullopt;
}

std::shared_ptr<ProjectActions> ProjectActions::create(std::shared_ptr<cli::CliRunner> runner,
                                                       std::shared_ptr<projects::ProjectsCatalog> catalog,
                                                       fs::path config_dir, Trash trash) {
  return create(std::move(runner), std::move(catalog), std::move(config_dir), std::move(trash), Options{});
}

std::shared_ptr<ProjectActions> ProjectActions::create(std::shared_ptr<cli::CliRunner> runner,
                                                       std::shared_ptr<projects::ProjectsCatalog> catalog,
                                                       fs::path config_dir, Trash trash, Options options) {
  // `std::make_shared` calls the constructor from outside the class, which is why the constructor
  // has to be public.
  return std::make_shared<ProjectActions>(std::move(runner), std::move(catalog), std::move(config_dir),
                                          std::move(trash), options);
}

ProjectActions::ProjectActions(std::shared_ptr<cli::CliRunner> runner,
                               std::shared_ptr<projects::ProjectsCatalog> catalog, fs::path config_dir, Trash trash,
                               Options options)
    : runner_(std::move(runner)),
      catalog_(std::move(catalog)),
      config_dir_(std::move(config_dir)),
      trash_(std::move(trash)),
      options_(options) {}

rt::Task<cli::RunSnapshot> ProjectActions::run_cli(std::string label, std::vector<std::string> args, fs::path cwd) {
  std::string run_id;
  // The try block covers the start alone, so PreflightFailed means that no run came into being;
  // how a started run ended is for the caller to read from the snapshot.
  try {
    run_id = runner_->start(std::move(args), cwd, std::nullopt, {});
  } catch (const std::exception& e) {
    throw ActionError::preflight_failed(fmt::format("{}: {}", label, e.what()));
  }
  auto snapshot = co_await runner_->await_completion(run_id, options_.cli_limit);
  if (!snapshot) throw ActionError::cli_failed(fmt::format("{}: run id vanished — internal error", label), std::nullopt);
  co_return std::move(*snapshot);
}

rt::Task<void> ProjectActions::rescan_configured() {
  // The settings are loaded on each call and not kept, so every rescan works with what the load
  // gives at that moment.
  auto load = [dir = config_dir_] { return projects::load_projects_settings(dir); };
  auto settings = co_await rt::spawn_blocking(load);
  std::optional<fs::path> root = std::move(settings.root);
  co_await catalog_->rescan(std::move(root), std::move(settings.externals));
}

rt::Task<CreatedProject> ProjectActions::create_project(CreateOptions options) {
  validate_project_name(options.name);
  auto prepare = [root = options.root, name = options.name] { return prepare_creation(root, name); };
  fs::path directory = co_await rt::spawn_blocking(prepare);

  // `init` receives the root and the name separately, not the joined path. Each value is its own
  // argument, so a name with spaces needs no quoting.
  std::vector<std::string> args{"init", display(options.root), "--name", options.name, "--output", "json"};
  if (options.reference) {
    args.push_back("--reference");
    args.push_back(*options.reference);
  }
  if (options.target) {
    args.push_back("--target");
    args.push_back(*options.target);
  }
  std::string label = "init";
  const cli::RunSnapshot run = co_await run_cli(std::move(label), std::move(args), options.root);
  if (run.status.is_running()) throw ActionError::cli_failed("lunaric init did not complete in time", std::nullopt);
  // The outer optional says whether the run failed or was cancelled, the inner one carries its
  // exit code. A failed run without a code is therefore still a failure, shown as "exit None", and
  // is not mistaken for success.
  std::optional<std::optional<int>> failed_code;
  if (const auto* f = run.status.get_if<cli::Status::Failed>()) failed_code = f->exit_code;
  if (const auto* c = run.status.get_if<cli::Status::Cancelled>()) failed_code = c->exit_code;
  if (failed_code)
    throw ActionError::cli_failed(last_non_blank_line(run.output_lines).value_or("lunaric init failed"), *failed_code);

  std::optional<fs::path> root = options.root;
  // The rescan uses the root and externals given by the caller, unlike the other actions, which
  // load them from the settings.
  co_await catalog_->rescan(std::move(root), options.externals);
  co_return CreatedProject{std::move(directory), std::move(options.name)};
}

rt::Task<void> ProjectActions::delete_project(fs::path directory) {
  auto inspect = [directory] {
    if (!is_directory_followed(directory)) throw ActionError::directory_not_found(directory);
    struct stat st;
    // `lstat` looks at the entry itself, so even a dangling link of this name counts as state and
    // leads to a `clean` run.
    return ::lstat((directory / kStateEntry).c_str(), &st) == 0;
  };
  const bool has_state = co_await rt::spawn_blocking(inspect);

  if (has_state) {
    std::vector<std::string> args{"clean", display(directory), "--force"};
    std::string label = "clean";
    const cli::RunSnapshot run = co_await run_cli(std::move(label), std::move(args), directory);
    // The trash takes the directory only once `clean` is known to be done
    // with it; a run cancelled or still going may yet touch it.
    if (run.status.is_running())
      throw ActionError::cli_failed("lunaric clean did not complete in time", std::nullopt);
    if (const auto* c = run.status.get_if<cli::Status::Cancelled>())
      throw ActionError::cli_failed("lunaric clean was cancelled", c->exit_code);
    if (const auto* f = run.status.get_if<cli::Status::Failed>()) {
      if (!mentions_no_such_volume(run.output_lines))
        throw ActionError::cli_failed(
            fmt::format("lunaric clean failed: {}", last_non_blank_line(run.output_lines).value_or("")), f->exit_code);
      // The CLI's volume is gone already: only the marker is left to remove.
      auto forget_state = [directory] { ::unlink((directory / kStateEntry).c_str()); };
      co_await rt::spawn_blocking(forget_state);
    }
  }

  auto to_trash = [directory, trash = trash_] {
    try {
      trash(directory);
    } catch (const std::exception& e) {
      throw ActionError::trash_failed(e.what());
    }
  };
  // Reached only when there was no state, `clean` succeeded, or its volume was already gone. The
  // rescan has to come after the move, or the catalogue would still find the project in its old
  // place.
  co_await rt::spawn_blocking(to_trash);
  co_await rescan_configured();
}

rt::Task<fs::path> ProjectActions::sibling_target(fs::path directory, std::string new_name) {
  // The name is checked before the disk is touched, so a bad name for a missing directory is
  // reported as a bad name.
  validate_project_name(new_name);
  auto check = [directory, new_name] {
    if (!is_directory_followed(directory)) throw ActionError::directory_not_found(directory);
    const auto parent = parent_of(directory);
    if (!parent)
      throw ActionError::preflight_failed(
          fmt::format("project directory '{}' has no parent", display(directory)));
    fs::path target = *parent / new_name;
    // The project's own name is refused here too, since the target is then the directory itself.
    // The check also protects rename, because `fs::rename` may replace an empty directory already
    // standing at the target.
    if (exists_followed(target)) throw ActionError::already_exists(new_name, *parent);
    return target;
  };
  co_return co_await rt::spawn_blocking(check);
}

rt::Task<fs::path> ProjectActions::rename_project(fs::path directory, std::string new_name) {
  fs::path target = co_await sibling_target(directory, std::move(new_name));
  auto move = [directory, target] {
    std::error_code ec;
    fs::rename(directory, target, ec);
    if (ec) throw ActionError::filesystem_error(ec);
  };
  co_await rt::spawn_blocking(move);
  co_await rescan_configured();
  co_return target;
}

rt::Task<fs::path> ProjectActions::duplicate_project(fs::path directory, std::string new_name) {
  fs::path target = co_await sibling_target(directory, std::move(new_name));
  auto copy = [directory, target] {
    if (auto ec = copy_dir_skipping_state(directory, target)) throw ActionError::filesystem_error(ec);
  };
  co_await rt::spawn_blocking(copy);
  co_await rescan_configured();
  co_return target;
}

}  // namespace core::projects_actions
