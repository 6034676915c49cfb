/*
 * Lists a project's files as a tree and reads and writes single text files for an editor.
 * list_files checks the directory and hands it to scan_directory, which recurses and sorts each
 * level. read_text_file accepts only regular UTF-8 files up to kEditorFileMax. write_text_file
 * resolves symbolic links, fills a temporary file beside the target and renames it into place, so
 * other programs see the old content or the new, not a half-written file. Failures in listing the
 * root, reading or writing are thrown as ProjectFilesError, while a subdirectory that cannot be
 * opened is shown empty.
 */
#include "core/projects/projects/project_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/foundation/rt/fd.hpp"

namespace core::projects {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSkipped[] = {".git",   "dist",      "build",        ".next",         "target",
                                         ".turbo", ".DS_Store", "node_modules", ".lunaric-state"};

// Links followed while resolving a write target, as the kernel allows.
constexpr int kMaxLinks = 40;

[[noreturn]] void fail(const std::string& text) { throw ProjectFilesError(text); }

std::string lower(const std::string& name) { return text::to_lowercase(name); }

// `path` relative to `root`, component by component; nullopt when `root`
// is not a prefix.
std::optional<fs::path> strip_prefix(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of root
    // Whole components are compared, so `/p/ab` does not count as lying under `/p/a`.
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

std::string slash_joined(const fs::path& rel) {
  std::string out;
  for (const auto& part : rel) {
    if (part.empty()) continue;
    if (!out.empty()) out += '/';
    out += part.native();
  }
  return out;
}

bool is_directory_entry(const dirent& e, const fs::path& full) {
  // Some file systems leave the type unknown, and only then is lstat needed. Either way a link to
  // a directory counts as a non-directory, so the scan does not follow links and cannot loop
  // through them.
  if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
  struct stat st;
  return ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `path` without trailing separators (the root stays "/").
fs::path without_trailing_slashes(const std::string& path) {
  // `/p/a.txt//` becomes `/p/a.txt`. Without this the last component would be empty and there
  // would be no file name to build on.
  std::string clean = path;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

std::uint64_t nanoseconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which is raised to 0 so that the cast to
  // unsigned does not wrap to a huge stamp.
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()));
}

// The file a write through `path` replaces: `path` itself, or what its
// chain of symbolic links names (a link may dangle: its target is created).
fs::path write_target(const fs::path& path, int& err) {
  fs::path target = path;
  // Up to 40 links are followed; the extra pass looks at what the 40th one names. If that is a
  // link too, the chain ends in ELOOP, as does a link that names itself.
  for (int i = 0; i <= kMaxLinks; ++i) {
    struct stat st;
    // A failed lstat also ends the walk, which is how a new file or the missing target of a
    // dangling link is returned.
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::error_code ec;
    fs::path link = fs::read_symlink(target, ec);
    if (ec) {
      err = ec.value();
      return target;
    }
    // A relative link counts from the directory that holds it: `/p/a` pointing to `../q/b` gives
    // `/p/../q/b`.
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  err = ELOOP;
  return target;
}

void write_all(int fd, std::string_view content, int& err) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    // write may accept fewer bytes than asked, so the loop moves on by what was taken and offers
    // the rest.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const FileNode& node) {
  j = nlohmann::ordered_json{
      {"name", node.name}, {"path", node.path}, {"rel_path", node.rel_path}, {"is_directory", node.is_directory}};
  // An empty directory is written with `[]` and a file without the key, so the two stay distinct.
  if (node.is_directory) j["children"] = node.children;
}

// The match is exact and covers files as well as directories: `build` is left out, `Build` is
// kept.
bool is_skipped_name(std::string_view name) {
  return std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

std::vector<FileNode> scan_directory(const fs::path& root, const fs::path& dir) {
  std::vector<FileNode> level;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return level;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // The name goes into JSON text, so one that is not UTF-8 is left out.
    if (!text::is_utf8(name) || is_skipped_name(name)) continue;
    const fs::path full = dir / name;
    FileNode node;
    node.name = name;
    node.is_directory = is_directory_entry(*e, full);
    auto rel = strip_prefix(full, root);
    node.rel_path = rel ? slash_joined(*rel) : name;
    // The name is valid UTF-8 by now, but the directory in front of it need not be, hence the
    // lossy conversion.
    node.path = text::utf8_lossy(full.native());
    level.push_back(std::move(node));
  }
  ::closedir(d);
  // Recursion waits until this directory is closed, so a deep tree holds one directory open at a
  // time and not one for each level.
  for (auto& node : level) {
    if (node.is_directory) node.children = scan_directory(root, dir / node.name);
  }
  // Lowercase keys are made once for each name and sorted with their index, so nodes are moved
  // only at the end. Directories come first: `B.txt`, `src/`, `a.txt` become `src/`, `a.txt`,
  // `B.txt`. Names equal in lowercase keep the order in which they were read.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(level.size());
  for (std::size_t i = 0; i < level.size(); ++i) keys.emplace_back(lower(level[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool ad = level[a.second].is_directory, bd = level[b.second].is_directory;
    if (ad != bd) return ad;
    return a.first < b.first;  // std::string compares bytes as unsigned char
  });
  std::vector<FileNode> sorted;
  sorted.reserve(level.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(level[i]));
  return sorted;
}

// A path is handed to the system as a C string: a NUL byte would cut it
// short, and the call would act on another file.
void refuse_nul(const std::string& path) {
  if (path.find('\0') != std::string::npos) fail("path must not contain NUL bytes");
}

std::vector<FileNode> list_files(const std::string& directory) {
  refuse_nul(directory);
  struct stat st;
  // stat follows links, so the root itself may be a link to a directory, unlike the entries below
  // it.
  if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("not a directory: " + directory);
  return scan_directory(directory, directory);
}

std::string read_text_file(const std::string& path) {
  refuse_nul(path);
  auto failed = [&](const std::string& reason) { fail(fmt::format("{}: {}", path, reason)); };
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) failed(os_error_text(errno));
  struct stat st;
  // The checks use the open descriptor, so they describe the very file that is read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) failed(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) failed(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) failed("not a regular file");
  auto too_large = [&] {
    failed(fmt::format("file too large for the editor (more than {} MiB)", kEditorFileMax >> 20));
  };
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > kEditorFileMax) too_large();
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed(os_error_text(errno));
    if (n == 0) break;
    // The file may grow while it is read.
    if (static_cast<std::size_t>(n) > kEditorFileMax - text.size()) too_large();
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Checked on the whole text because a character of several bytes may be split between two reads.
  if (!text::is_utf8(text)) failed("stream did not contain valid UTF-8");
  return text;
}

std::string temporary_name(std::string_view base, std::string_view stamp) {
  return fmt::format(".{}.tmp-{}", base, stamp);
}

std::string temporary_stamp(std::uint64_t now_ns) {
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t prev = last.load();
  std::uint64_t next;
  do {
    // Stamps strictly increase within the process: with the clock at 100, two calls give 100 and
    // 101, and a clock set back to 50 then gives 102. When another thread wins the exchange,
    // `prev` is reloaded and the step is computed again.
    next = std::max(now_ns, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return std::to_string(next);
}

void write_text_file(const std::string& path, std::string_view content) {
  refuse_nul(path);
  const fs::path given = without_trailing_slashes(path);
  // Turns away the empty path and `/`, neither of which names a file.
  if (given.empty() || !given.has_relative_path()) fail("no parent dir: " + path);

  int link_err = 0;
  const fs::path target = write_target(given, link_err);
  // The temporary file goes into the resolved target's directory, as rename cannot cross file
  // systems. Using the target and not the given path also keeps a symbolic link in place and
  // replaces what it points to.
  const fs::path parent = target.parent_path();
  const std::string base = text::is_utf8(target.filename().native()) ? target.filename().native() : "file";

  // The permission bits to keep: the existing file's, else the defaults.
  std::optional<mode_t> keep_mode;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) keep_mode = st.st_mode & 07777;

  fs::path tmp;
  rt::UniqueFd fd;
  int err = link_err;
  // A name already taken (by another program) is skipped for the next stamp.
  for (int attempt = 0; attempt < 16 && !err; ++attempt) {
    tmp = parent / temporary_name(base, temporary_stamp(nanoseconds_now()));
    // O_EXCL makes the open fail on an existing name, so another program's file is not
    // overwritten.
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) break;
    if (errno != EEXIST) err = errno;
  }
  // After a link error the loop did not run; the name is made only for the message below.
  if (tmp.empty()) tmp = parent / temporary_name(base, temporary_stamp(nanoseconds_now()));
  if (!err && !fd) err = EEXIST;
  // The mode given to open is cut by the umask, so the old bits have to be set explicitly.
  if (!err && keep_mode && ::fchmod(fd.get(), *keep_mode) != 0) err = errno;
  if (!err) write_all(fd.get(), content, err);
  // Closed by hand because close can report a late write error, which must stop the rename.
  if (!err && ::close(fd.release()) != 0) err = errno;
  if (err) fail(fmt::format("write tmp {}: {}", text::utf8_lossy(tmp.native()), os_error_text(err)));

  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved first, since unlink may change errno.
    const int rename_err = errno;
    ::unlink(tmp.c_str());
    fail(fmt::format("rename to {}: {}", path, os_error_text(rename_err)));
  }
}

}  // namespace core::projects
