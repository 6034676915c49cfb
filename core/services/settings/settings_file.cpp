/*
 * Rewrites one JSON settings file without losing other members, and reads and checks the values
 * kept in it. A change takes the lock, makes the directory, loads the current object, applies the
 * caller's function in memory, serialises, writes a temporary file and renames it into place; each
 * step that fails stops the sequence before the old file is touched. Readers take no lock, since
 * the rename shows them one whole file. The environment overrides are built from the strict
 * reader's result, and they share their trimming with the path checks.
 */
#include "core/services/settings/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/foundation/base/file.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/json/error.hpp"
#include "core/foundation/json/parse.hpp"
#include "core/foundation/json/reader.hpp"
#include "core/foundation/json/write.hpp"
#include "core/foundation/rt/fd.hpp"

namespace core::settings {

namespace fs = std::filesystem;

namespace {

// Every read-change-write of the file inside this process, whichever
// subsystem asks, one after another: two overlapping writers would each
// read the old file and the second rename would drop the first change.
std::mutex file_lock;

// Together with the process id this makes each temporary name differ. It is atomic because
// write_private_temporary can be called without holding file_lock.
std::atomic<std::uint64_t> temporary_counter{0};

// Takes the errno as an argument, so callers can save it before any clean-up that may change it.
[[noreturn]] void fail_errno(int err, const char* what) { throw std::system_error(err, std::generic_category(), what); }

// Makes `dir` and its missing ancestors (mode 0777 before the umask); an
// existing directory is no error. Returns 0 or the errno of the failure.
int create_dir_all(const fs::path& dir) {
  // Ends the recursion for relative paths: the parent of "a" is the empty path.
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  // ENOENT means that a parent is missing. For a/b/c with only "a" present, the first mkdir fails,
  // the recursion makes a/b, and the second mkdir makes a/b/c.
  if (err == ENOENT) {
    fs::path parent = dir.parent_path();
    // The root is its own parent, so without the second test a path could recurse forever.
    if (!parent.empty() && parent != dir) {
      if (int e = create_dir_all(parent)) return e;
    }
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    err = errno;
  }
  // Whatever mkdir reported, a directory that is there now is good enough, including one made
  // meanwhile by another process or reached through a link. Otherwise the errno of mkdir is
  // returned, not that of stat.
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

void remove_quietly(const fs::path& file) { ::unlink(file.c_str()); }

// The current object of the file, or the refusal to overwrite it.
nlohmann::json current_object(const fs::path& file) {
  auto contents = file::read_file(file, file::kSettingsFileMax);
  if (!contents) {
    struct stat st;
    // lstat looks at the name itself, so a dangling link counts as present and is refused. With
    // stat it would look absent, and the rename would replace the link. Only ENOENT means absent;
    // any other failure refuses too.
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return nlohmann::json::object();
    throw SettingsError("vm_settings.json cannot be read; refusing to overwrite it");
  }
  nlohmann::json object;
  try {
    object = json::parse(*contents);
  } catch (const json::Error& e) {
    throw SettingsError(fmt::format("vm_settings.json is malformed; refusing to overwrite it: {}", e.what()));
  }
  if (!object.is_object()) throw SettingsError("vm_settings.json is not a JSON object; refusing to overwrite it");
  return object;
}

}  // namespace

namespace detail {

fs::path write_private_temporary(const fs::path& target, std::string_view bytes) {
  // A taken name leads to the next counter value; the bound keeps a directory full of leftovers
  // from looping without end.
  for (int attempt = 0; attempt < 64; ++attempt) {
    fs::path temporary = target;
    temporary += fmt::format(".tmp.{}.{}", ::getpid(), ++temporary_counter);
    rt::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;  // left by an earlier process with our pid
      fail_errno(errno, "open");
    }
    // Saves errno first, because closing and unlinking may overwrite it. It does not return:
    // fail_errno throws.
    auto give_up = [&](const char* what) {
      int err = errno;
      fd.reset();
      remove_quietly(temporary);
      fail_errno(err, what);
    };
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(fd.get(), p, left);
      // An interrupted write has taken no bytes, so the same range is tried again. A short write
      // moves on: if 6 of 10 bytes are taken, the next call writes the remaining 4.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) give_up("write");
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the caller renames the file; otherwise a crash could
    // leave the final name on incomplete contents.
    if (::fsync(fd.get()) != 0) give_up("fsync");
    // release() gives up ownership first, so the descriptor is not closed a second time. The
    // result is checked because some file systems report a write error only at close.
    if (::close(fd.release()) != 0) {
      int err = errno;
      remove_quietly(temporary);
      fail_errno(err, "close");
    }
    return temporary;
  }
  // Reached only when all 64 names were taken.
  fail_errno(EEXIST, "open");
}

}  // namespace detail

fs::path settings_file_path(const fs::path& config_dir) { return config_dir / kVmSettingsFile; }

void update_json_sidecar_with(const fs::path& config_dir, const std::function<void(nlohmann::json& object)>& change) {
  // Held until the function returns, so also while `change` runs. The mutex is not recursive:
  // `change` must not call this function or update_json_sidecar.
  std::lock_guard lock(file_lock);
  if (int err = create_dir_all(config_dir))
    throw SettingsError(fmt::format("create {}: {}", json::debug_quoted(config_dir.string()), os_error_text(err)));
  const fs::path file = settings_file_path(config_dir);
  // Read only once the lock is held, so that it includes the last change made by any other thread.
  nlohmann::json object = current_object(file);
  change(object);

  std::string bytes;
  try {
    bytes = json::pretty(object);
  } catch (const nlohmann::json::exception& e) {
    throw SettingsError(fmt::format("serialize vm_settings.json: {}", e.what()));
  }

  fs::path temporary;
  try {
    temporary = detail::write_private_temporary(file, bytes);
  } catch (const std::system_error& e) {
    throw SettingsError(fmt::format("write tmp: {}", os_error_text(e.code().value())));
  }
  // The temporary lies in the same directory, hence on the same file system, which rename needs to
  // replace the file in one step.
  if (std::rename(temporary.c_str(), file.c_str()) != 0) {
    int err = errno;
    remove_quietly(temporary);
    throw SettingsError(fmt::format("rename: {}", os_error_text(err)));
  }
  // The temporary was made 0600; this undoes a umask that took more away.
  ::chmod(file.c_str(), 0600);
}

void update_json_sidecar(const fs::path& config_dir, std::string_view member, const nlohmann::json& value) {
  const std::string name(member);
  // The captures by reference hold because the function is called before update_json_sidecar_with
  // returns.
  update_json_sidecar_with(config_dir, [&](nlohmann::json& object) { object[name] = value; });
}

std::optional<Persisted> read_persisted(const fs::path& config_dir) {
  auto contents = file::read_file(settings_file_path(config_dir), file::kSettingsFileMax);
  if (!contents) return std::nullopt;
  try {
    const nlohmann::json value = json::parse(*contents);
    json::ObjectReader r(value, "struct Persisted");
    using Number = std::optional<std::uint32_t>;
    using Text = std::optional<std::string>;
    Persisted p;
    // An absent or null member gives an empty optional, while a wrong type throws. One bad member
    // therefore discards the whole result, not just its own field.
    p.memory_mib = r.required<Number>("memoryMiB");
    p.cpus = r.required<Number>("cpus");
    p.disk_size_gib = r.required<Number>("diskSizeGiB");
    p.vm_dir_override = r.required<Text>("vmDirOverride");
    p.projects_location = r.required<Text>("projectsLocation");
    p.preferred_terminal_bundle_path = r.required<Text>("preferredTerminalBundlePath");
    p.cli_repo_url = r.required<Text>("cliRepoUrl");
    p.cli_sdk_repo_url = r.required<Text>("cliSdkRepoUrl");
    p.cli_distro_channel = r.required<Text>("cliDistroChannel");
    p.cli_distro_release = r.required<Text>("cliDistroRelease");
    p.cli_vm_channel_url_base = r.required<Text>("cliVmChannelUrlBase");
    p.cli_binary_override = r.required<Text>("cliBinaryOverride");
    p.external_projects = r.optional<std::vector<std::string>>("externalProjects").value_or(std::vector<std::string>{});
    return p;
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

EnvMap persisted_cli_overrides(const fs::path& config_dir) {
  EnvMap out;
  auto stored = read_persisted(config_dir);
  if (!stored) return out;
  for (const auto& row : kCliOverrides) {
    // Each row names its field by a pointer to member, so a new override needs only a row in the
    // table.
    if (auto value = normalize_string((*stored).*row.field)) out.emplace(std::string(row.variable), std::move(*value));
  }
  return out;
}

EnvMap env_overrides_not_in_process_env(const EnvMap& overrides) {
  EnvMap out;
  // getenv is not synchronised with changes to the environment, so no other thread may set
  // variables during this loop.
  for (const auto& [name, value] : overrides)
    if (std::getenv(name.c_str()) == nullptr) out.emplace(name, value);
  return out;
}

std::optional<std::string> normalize_string(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = text::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace {
// A text with a NUL byte names nothing (the system would see only its start).
bool stat_following_links(const std::string& path, struct stat& st) {
  // The search for NUL comes first: stat would take "file\0x" for "file" and report the wrong
  // thing as existing.
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}
}  // namespace

nlohmann::json validate_path(std::optional<std::string_view> value) {
  return validate_terminal_bundle_path(value, [](std::string_view) { return false; });
}

nlohmann::json validate_terminal_bundle_path(std::optional<std::string_view> value,
                                             const std::function<bool(std::string_view)>& found_on_path) {
  auto trimmed = normalize_string(value);
  if (!trimmed) return nullptr;
  struct stat st;
  // The file system is asked first, so `found_on_path` is called only for a text that names
  // nothing there.
  if (stat_following_links(*trimmed, st) || found_on_path(*trimmed)) return *trimmed;
  throw SettingsError(fmt::format("path does not exist: {}", *trimmed));
}

bool is_regular_file_path(std::optional<std::string_view> value) {
  auto trimmed = normalize_string(value);
  if (!trimmed) return false;
  struct stat st;
  // `st` is filled only when the stat succeeds, so the order of the two tests matters.
  return stat_following_links(*trimmed, st) && S_ISREG(st.st_mode);
}

}  // namespace core::settings
