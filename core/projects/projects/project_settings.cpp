/*
 * Converts a project's selection to JSON and back, and keeps it in one file per directory that is
 * replaced whole. An update holds the directory's lock while it loads the current selection, runs
 * the caller's change and writes the result; a plain write takes the same lock and skips the
 * loading. Reading takes no lock and relies on the rename to see one complete file. Both ways of
 * loading use parse_selection, but a plain read turns an unusable file into nothing, while an
 * update throws so that the file is not overwritten. The lock table and the last stamp are shared
 * by the whole process.
 */
#include "core/projects/projects/project_settings.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/foundation/base/file.hpp"
#include "core/foundation/json/document.hpp"
#include "core/foundation/json/error.hpp"
#include "core/foundation/json/object_writer.hpp"
#include "core/foundation/json/reader.hpp"
#include "core/foundation/json/write.hpp"
#include "core/foundation/rt/fd.hpp"

namespace core::projects {

namespace fs = std::filesystem;

ProjectSettingsError::ProjectSettingsError(int os_error) : core::Error(os_error_text(os_error)), os_error_(os_error) {}

void to_json(nlohmann::ordered_json& j, const ConnectLink& link) {
  json::ObjectWriter(j).optional("org", link.org).optional("project", link.project).optional("cohort", link.cohort);
}

void to_json(nlohmann::ordered_json& j, const ProjectSelection& s) {
  // The order of the calls is the order of the keys in the file. Each key must also stand in
  // parse_selection, both in its list of known keys and as a member read there; otherwise the
  // value is written but lost at the next update.
  json::ObjectWriter(j)
      .optional("target", s.target)
      .optional("runtime", s.runtime)
      .optional("profile", s.profile)
      .optional("lastUsedAt", s.last_used_at, time::to_rfc3339)
      .optional("deployIp", s.deploy_ip)
      .optional("connect", s.connect)
      .optional("installFingerprints", s.install_fingerprints)
      .optional("provisionOptions", s.provision_options);
}

std::string serialize_selection(const ProjectSelection& selection) {
  nlohmann::ordered_json j;
  to_json(j, selection);
  return json::pretty(j);
}

namespace {

// One member read with T's reader; a failure names the member.
template <class T>
T member(const json::ObjectReader& r, std::string_view name) {
  // The reader's error is caught and thrown again with the key in front, since the caller sees
  // only the text and would not know which member was wrong.
  try {
    return r.required<T>(name);
  } catch (const json::Error& e) {
    throw json::Error(fmt::format("{}: {}", name, e.what()));
  }
}

// Read as text first and parsed afterwards, so a value of the wrong type and a text that is no
// date give different messages. The second one quotes the text it found.
std::optional<time::UtcTime> last_used_at(const json::ObjectReader& r) {
  auto text = member<std::optional<std::string>>(r, "lastUsedAt");
  if (!text) return std::nullopt;
  auto at = time::parse_rfc3339(*text);
  if (!at) throw json::Error(fmt::format("lastUsedAt: not an RFC 3339 date and time: {}", json::debug_quoted(*text)));
  return at;
}

// An absent or null "connect" gives no link, while an empty object gives a link whose three fields
// are absent. The two stay distinct when the selection is written again.
std::optional<ConnectLink> connect_link(const json::Document& doc, const json::ObjectReader& top) {
  const nlohmann::json* v = top.find("connect");
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_object())
    throw json::Error(fmt::format("connect: {}", json::invalid_type(*v, "struct ConnectLink").what()));
  // The parsed value alone is not enough for this check, so the document is asked, with the path
  // of the nested object. The top level is checked the same way under the empty path.
  doc.refuse_repeated("/connect", {"org", "project", "cohort"});
  json::ObjectReader r(*v);
  return ConnectLink{
      .org = member<std::optional<std::string>>(r, "org"),
      .project = member<std::optional<std::string>>(r, "project"),
      .cohort = member<std::optional<std::string>>(r, "cohort"),
  };
}

}  // namespace

ProjectSelection parse_selection(std::string_view text) {
  const json::Document doc = json::parse_document(text);
  // Must come before the ObjectReader below, which is built on the assumption that the value is an
  // object.
  if (!doc.value.is_object()) throw json::invalid_type(doc.value, "struct ProjectSelection");
  doc.refuse_repeated("", {"target", "runtime", "profile", "lastUsedAt", "deployIp", "connect", "installFingerprints",
                           "provisionOptions"});
  json::ObjectReader r(doc.value);
  using Text = std::optional<std::string>;
  ProjectSelection s;
  s.target = member<Text>(r, "target");
  s.runtime = member<Text>(r, "runtime");
  s.profile = member<Text>(r, "profile");
  s.last_used_at = last_used_at(r);
  s.deploy_ip = member<Text>(r, "deployIp");
  s.connect = connect_link(doc, r);
  s.install_fingerprints = member<std::optional<std::map<std::string, std::string>>>(r, "installFingerprints");
  s.provision_options =
      member<std::optional<std::map<std::string, std::map<std::string, std::string>>>>(r, "provisionOptions");
  return s;
}

namespace project_settings {

namespace {

// One lock per project directory, alive while someone holds or waits for
// it: two updates of one file inside this process never interleave their
// read and their write.
class DirectoryLocks {
 public:
  // The table holds weak pointers, so a mutex lives only as long as its callers keep the returned
  // pointer. A caller has to hold that pointer for as long as it holds the lock.
  std::shared_ptr<std::mutex> for_directory(const fs::path& directory) {
    // Worked out before the table is locked, because it asks the file system and a slow disk would
    // otherwise hold up callers for other directories.
    const std::string key = lock_key(directory);
    std::lock_guard lock(mu_);
    // For a new key, locks_[key] inserts an empty entry, which the sweep below removes together
    // with those of directories no longer in use. The table therefore does not grow with every
    // directory ever written.
    if (auto existing = locks_[key].lock()) return existing;
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    auto fresh = std::make_shared<std::mutex>();
    locks_[key] = fresh;
    return fresh;
  }

 private:
  // One key for every spelling of a directory (relative, through links).
  static std::string lock_key(const fs::path& directory) {
    std::error_code ec;
    fs::path absolute = fs::absolute(directory, ec);
    if (ec) absolute = directory;
    // Resolves links in the part of the path that exists and keeps the rest, so a directory that
    // is not there yet still gets a key. If that fails, the key is the absolute path cleaned up by
    // text alone.
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    return (ec ? absolute.lexically_normal() : canonical).native();
  }

  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

DirectoryLocks& directory_locks() {
  static DirectoryLocks locks;
  return locks;
}

// One limit for both ways of loading, so a file too large for a plain read is also refused by an
// update.
constexpr std::size_t kReadMax = file::kSettingsFileMax;

// Nanoseconds since the epoch (0 before it), raised above the last value
// handed out so that every temporary of this process has its own name.
std::uint64_t temporary_stamp() {
  static std::atomic<std::uint64_t> last{0};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::uint64_t now = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  std::uint64_t prev = last.load();
  // A failed exchange puts the current value into prev, so the next round works from what another
  // thread just stored. With a last value of 100 and a clock at 90 the result is 101; with the
  // clock at 250 it is 250.
  for (;;) {
    const std::uint64_t next = std::max(now, prev + 1);
    if (last.compare_exchange_weak(prev, next)) return next;
  }
}

// The result is ignored because this runs while another error is being reported, and that one is
// what the caller needs.
void remove_quietly(const fs::path& file) { ::unlink(file.c_str()); }

// Writes all of `bytes` to `fd`; 0 or the errno.
int write_all(int fd, std::string_view bytes) {
  // One write may take only part of the bytes: if 4 of 10 are taken, the next round offers the
  // remaining 6. An interrupted call is repeated with the same bytes.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The caller must hold the directory's lock. The target is touched by nothing but the final
// rename, so a failure at an earlier step leaves it unchanged.
void write_unlocked(const fs::path& directory, const ProjectSelection& selection) {
  const fs::path target = file_path(directory);
  const std::string bytes = serialize_selection(selection);

  // The replaced file keeps its permissions; a new one gets 0644 (less
  // what the umask takes).
  struct stat st;
  const bool keep_mode = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const mode_t mode = keep_mode ? (st.st_mode & 0777) : 0644;

  fs::path temporary;
  rt::UniqueFd fd;
  // O_EXCL makes the open fail when the name exists, for example left by another process. Only
  // that error leads to a fresh name, for at most 64 attempts (0 to 63); other errors are thrown
  // at once.
  for (int attempt = 0; !fd; ++attempt) {
    temporary = detail::temporary_path(directory);
    fd = rt::UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd && (errno != EEXIST || attempt == 63)) throw ProjectSettingsError(errno);
  }
  // The error number is passed by value because closing and unlinking may change errno before the
  // exception is built.
  auto give_up = [&](int err) {
    fd.reset();
    remove_quietly(temporary);
    throw ProjectSettingsError(err);
  };
  // The mode given to open is reduced by the umask: 0664 under a umask of 022 would become 0644.
  // Setting it again restores the old file's bits exactly.
  if (keep_mode && ::fchmod(fd.get(), mode) != 0) give_up(errno);
  if (int err = write_all(fd.get(), bytes)) give_up(err);
  // Synced before the rename, so that after a crash the file's name does not point to content that
  // never reached the disk.
  if (::fsync(fd.get()) != 0) give_up(errno);
  // Closed by hand because the destructor could not report an error. Releasing the descriptor
  // first keeps give_up from closing the same number a second time.
  if (::close(fd.release()) != 0) give_up(errno);
  if (std::rename(temporary.c_str(), target.c_str()) != 0) give_up(errno);
}

[[noreturn]] void refuse_unreadable(const std::string& why) {
  throw ProjectSettingsError(fmt::format("{} cannot be read; refusing to overwrite it: {}", kProjectSettingsFile, why));
}

// The selection to change: the file's, or the empty one when there is no
// file. A file that is there but unusable is refused, never replaced.
ProjectSelection current_selection(const fs::path& file) {
  struct stat st;
  // lstat looks at the link itself, so a link whose target is gone counts as present. The open
  // below then fails and the update is refused, instead of starting from an empty selection.
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    refuse_unreadable(os_error_text(errno));
  }
  // O_NONBLOCK: a FIFO in its place must not wait for a writer.
  rt::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) refuse_unreadable(os_error_text(errno));
  // Asks the opened descriptor and not the path again, so the type and size belong to the very
  // file that is read, even if the path was replaced in between.
  if (::fstat(fd.get(), &st) != 0) refuse_unreadable(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) refuse_unreadable("not a regular file");
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > kReadMax)
    refuse_unreadable(fmt::format("larger than {} bytes", kReadMax));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse_unreadable(os_error_text(errno));
    if (n == 0) break;
    // Checked again while reading because the file may grow after fstat. The subtraction cannot
    // wrap, since text never gets longer than kReadMax.
    if (static_cast<std::size_t>(n) > kReadMax - text.size())
      refuse_unreadable(fmt::format("larger than {} bytes", kReadMax));
    text.append(buf, static_cast<std::size_t>(n));
  }
  try {
    return parse_selection(text);
  } catch (const json::Error& e) {
    throw ProjectSettingsError(
        fmt::format("{} is malformed; refusing to overwrite it: {}", kProjectSettingsFile, e.what()));
  }
}

}  // namespace

fs::path file_path(const fs::path& directory) { return directory / kProjectSettingsFile; }

fs::path detail::temporary_path(const fs::path& directory) {
  return directory / fmt::format(".{}.tmp-{}", kProjectSettingsFile, temporary_stamp());
}

// A missing file and a spoiled one give the same empty result. A caller that means to write back
// must use update, which tells them apart.
std::optional<ProjectSelection> read(const fs::path& directory) {
  auto text = file::read_file(file_path(directory), kReadMax);
  if (!text) return std::nullopt;
  try {
    return parse_selection(*text);
  } catch (const json::Error&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void write(const fs::path& directory, const ProjectSelection& selection) {
  // The pointer is declared before the guard and so destroyed after it: the mutex is unlocked
  // before its last owner can go away.
  auto lock = directory_locks().for_directory(directory);
  std::lock_guard guard(*lock);
  write_unlocked(directory, selection);
}

ProjectSelection update(const fs::path& directory, const std::function<void(ProjectSelection&)>& change) {
  auto lock = directory_locks().for_directory(directory);
  std::lock_guard guard(*lock);
  ProjectSelection selection = current_selection(file_path(directory));
  // Runs with the directory's lock held. The mutex is not recursive, so the callback must not call
  // write or update for the same directory. If it throws, the guard releases the lock and nothing
  // has been written.
  change(selection);
  write_unlocked(directory, selection);
  return selection;
}

}  // namespace project_settings

}  // namespace core::projects
