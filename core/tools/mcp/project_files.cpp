#include "core/tools/mcp/project_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/tools/mcp/envelope.hpp"
#include "core/foundation/rt/fd.hpp"

namespace core::mcp {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEscapes = "resolved path escapes project root";

// Every temporary name of this process differs by it.
std::atomic<std::uint64_t> tmp_seq{0};

std::string shown(const fs::path& p) { return text::utf8_lossy(p.native()); }

[[noreturn]] void refuse(std::string_view message) { throw ProjectFileError(kInvalidParams, std::string(message)); }

[[noreturn]] void fail(std::string message) { throw ProjectFileError(kInternalError, std::move(message)); }

// The pieces of `path` between "/" (the host's only separator), empty ones
// left out.
std::vector<std::string> host_pieces(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// True when `inner` has every component of `outer` and at least one more.
bool strictly_below(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator of `outer`
    if (i == inner.end() || *i != *o) return false;
  }
  for (; i != inner.end(); ++i)
    if (!i->empty()) return true;
  return false;
}

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

void check_rules(const fs::path& project_dir, std::string_view path) {
  if (has_nul(path)) refuse("path must not contain NUL bytes");
  if (auto why = relative_path_refusal(path)) refuse(*why);
  if (!lies_within_project(project_dir, path)) refuse(kEscapes);
}

fs::path full_path(const fs::path& project_dir, std::string_view path) { return project_dir / fs::path(std::string(path)); }

// The project directory, opened: every file is opened beneath it.
struct Root {
  fs::path canonical;
  rt::UniqueFd fd;
};

Root open_root(const fs::path& project_dir) {
  std::error_code ec;
  Root root{fs::canonical(project_dir, ec), {}};
  if (ec) refuse(kEscapes);
  root.fd = rt::UniqueFd(::open(root.canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.fd) refuse(kEscapes);
  return root;
}

// `resolved` (a canonical path) relative to the root, "." for the root
// itself; nothing when it does not lie below it.
std::optional<fs::path> below_root(const Root& root, const fs::path& resolved) {
  if (resolved == root.canonical) return fs::path(".");
  if (!strictly_below(resolved, root.canonical)) return std::nullopt;
  return resolved.lexically_relative(root.canonical);
}

// Opens `relative` (no link in it) beneath the root in one step: a link
// put on the way since it was resolved, or a way out, fails (ELOOP, EXDEV)
// instead of being followed. Returns the descriptor or -errno.
int open_beneath(const Root& root, const fs::path& relative, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOCTTY);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root.fd.get(), relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR && errno != EAGAIN) return -errno;
  }
}

bool is_swapped_link(int err) { return err == ELOOP || err == EXDEV; }

std::uint64_t nanoseconds_since_epoch() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Writes every byte; 0 or the errno (EIO for a write that takes no bytes,
// reported as "failed to write whole buffer").
int write_all(int fd, std::string_view bytes, bool& wrote_nothing) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) {
      wrote_nothing = true;
      return EIO;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::optional<std::string> relative_path_refusal(std::string_view path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return std::string("path must be relative");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return std::string("path must not contain `..` segments");
    start = end + 1;
  }
  return std::nullopt;
}

bool lies_within_project(const fs::path& project_dir, std::string_view path) {
  std::error_code ec;
  const fs::path root = fs::canonical(project_dir, ec);
  if (ec) return false;
  // The deepest part of the full path that exists (a link counts, whatever
  // it points at), then the rest that does not.
  const std::vector<std::string> pieces = host_pieces(path);
  fs::path existing = project_dir;
  std::size_t i = 0;
  for (; i < pieces.size(); ++i) {
    const fs::path candidate = existing / pieces[i];
    struct stat st;
    if (::lstat(candidate.c_str(), &st) == 0) {
      existing = candidate;
      continue;
    }
    if (errno == ENOENT || errno == ENOTDIR) break;
    return false;  // cannot be examined
  }
  fs::path resolved = fs::canonical(existing, ec);
  if (ec) return false;  // a dangling or looping link, no permission
  for (; i < pieces.size(); ++i) {
    if (pieces[i] != ".") resolved /= pieces[i];
  }
  return strictly_below(resolved, root);
}

ReadOutcome read_project_text(const fs::path& project_dir, std::string_view path) {
  check_rules(project_dir, path);
  ReadOutcome out;
  out.host_path = full_path(project_dir, path);
  const std::string full = shown(out.host_path);

  // The file is opened where the path resolved, beneath the project, with
  // no link followed: a link swapped in since cannot lead out, and a FIFO
  // or device does not hold the call (it is opened without waiting, then
  // refused).
  const Root root = open_root(project_dir);
  std::error_code ec;
  const fs::path resolved = fs::canonical(out.host_path, ec);
  if (ec) fail(fmt::format("stat {}: {}", full, os_error_text(ec.value())));
  const auto relative = below_root(root, resolved);
  if (!relative || *relative == ".") refuse(kEscapes);
  const int opened = open_beneath(root, *relative, O_RDONLY | O_NONBLOCK);
  if (opened < 0 && is_swapped_link(-opened)) refuse(kEscapes);
  if (opened < 0) fail(fmt::format("stat {}: {}", full, os_error_text(-opened)));
  rt::UniqueFd fd(opened);

  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail(fmt::format("stat {}: {}", full, os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) refuse(fmt::format("not a regular file: {}", full));
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  const auto too_large = [](std::uintmax_t n) {
    return fmt::format("file too large: {} bytes (cap {}). Read a smaller scope or open it directly in the editor.", n,
                       kReadCap);
  };
  if (size > kReadCap) refuse(too_large(size));
  out.bytes = size;

  // At most one byte past the cap, should the file have grown since.
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      if (bytes.size() > kReadCap) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kReadCap + 1));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(fmt::format("read {}: {}", full, os_error_text(errno)));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kReadCap) {
    struct stat now;
    refuse(too_large(::fstat(fd.get(), &now) == 0 ? static_cast<std::uintmax_t>(now.st_size) : have));
  }
  bytes.resize(have);
  if (!text::is_utf8(bytes)) refuse(fmt::format("{}: not valid UTF-8 (binary file)", full));
  out.content = std::move(bytes);
  return out;
}

namespace {

// A directory this call made: its parent, opened, and its name there.
struct MadeDir {
  std::shared_ptr<rt::UniqueFd> parent;
  std::string name;
};

// Removes the directories a failed write made, innermost first, each only
// while empty.
void remove_made(const std::vector<MadeDir>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (::unlinkat(it->parent->get(), it->name.c_str(), AT_REMOVEDIR) != 0) return;
  }
}

// Opens the directory `parent` (the path relative to the project, as given)
// beneath the root, creating what is missing of it one level at a time, each
// level opened through the descriptor of the one above without following a
// link. Returns 0 or the errno of the step that failed.
int open_parent(const Root& root, const fs::path& project_dir, const std::vector<std::string>& pieces,
                std::shared_ptr<rt::UniqueFd>& dir, std::vector<MadeDir>& made) {
  // The deepest part that exists now, resolved and checked once more.
  fs::path existing = project_dir;
  std::size_t i = 0;
  for (; i < pieces.size(); ++i) {
    struct stat st;
    if (::lstat((existing / pieces[i]).c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      return errno;
    }
    existing /= pieces[i];
  }
  std::error_code ec;
  const fs::path resolved = fs::canonical(existing, ec);
  if (ec) return ec.value();
  const auto relative = below_root(root, resolved);
  if (!relative) return EXDEV;
  const int opened = open_beneath(root, *relative, O_RDONLY | O_DIRECTORY);
  if (opened < 0) return -opened;
  dir = std::make_shared<rt::UniqueFd>(opened);
  for (; i < pieces.size(); ++i) {
    const char* name = pieces[i].c_str();
    if (::mkdirat(dir->get(), name, 0777) == 0) {
      made.push_back({dir, pieces[i]});
    } else if (errno != EEXIST) {
      return errno;
    }
    const int next = ::openat(dir->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return errno == ELOOP ? EXDEV : errno;
    dir = std::make_shared<rt::UniqueFd>(next);
  }
  return 0;
}

}  // namespace

WriteOutcome write_project_text(const fs::path& project_dir, std::string_view path, std::string_view content) {
  if (has_nul(path)) refuse("path must not contain NUL bytes");
  if (auto why = relative_path_refusal(path)) refuse(*why);
  WriteOutcome out;
  out.host_path = full_path(project_dir, path);
  out.bytes_written = content.size();
  const fs::path& full = out.host_path;
  // A path that names a directory (ending in "/") still gets a temporary
  // file beside it; the rename then fails.
  const fs::path parent = full.parent_path();
  if (!lies_within_project(project_dir, path)) refuse(kEscapes);

  // Everything from here goes through the descriptor of the file's
  // directory, opened beneath the project: a directory swapped for a link
  // since the check above cannot take the file, its temporary or the
  // directories made for it elsewhere.
  const Root root = open_root(project_dir);
  std::vector<std::string> pieces = host_pieces(path);
  const bool names_directory = path.ends_with('/');
  if (!names_directory && !pieces.empty()) pieces.pop_back();
  std::erase(pieces, ".");
  std::shared_ptr<rt::UniqueFd> dir;
  std::vector<MadeDir> made;
  if (const int err = open_parent(root, project_dir, pieces, dir, made); err != 0) {
    remove_made(made);
    if (err == EXDEV || err == ELOOP) refuse(kEscapes);
    fail(fmt::format("mkdir {}: {}", shown(parent), os_error_text(err)));
  }

  const std::string name = names_directory ? std::string() : full.filename().native();
  const std::string base = !name.empty() && text::is_utf8(name) ? name : std::string("file");
  const std::string tmp_name = fmt::format(".{}.tmp-{}-{}-{}", base, ::getpid(), nanoseconds_since_epoch(),
                                           tmp_seq.fetch_add(1, std::memory_order_relaxed));
  const fs::path tmp = (parent.empty() ? fs::path(".") : parent) / tmp_name;

  const auto give_up = [&](const std::string& message, bool created_tmp) {
    if (created_tmp) ::unlinkat(dir->get(), tmp_name.c_str(), 0);
    remove_made(made);
    fail(message);
  };
  const auto tmp_failure = [&](int err, bool wrote_nothing) {
    return fmt::format("write tmp {}: {}", shown(tmp), wrote_nothing ? "failed to write whole buffer" : os_error_text(err));
  };

  rt::UniqueFd fd(::openat(dir->get(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                           0666));
  if (!fd) give_up(tmp_failure(errno, false), false);
  // The replaced file's permission bits stay.
  struct stat old;
  if (!name.empty() && ::fstatat(dir->get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
      ::fchmod(fd.get(), old.st_mode & 07777) != 0)
    give_up(tmp_failure(errno, false), true);
  bool wrote_nothing = false;
  if (const int err = write_all(fd.get(), content, wrote_nothing); err != 0) give_up(tmp_failure(err, wrote_nothing), true);
  if (::fsync(fd.get()) != 0) give_up(tmp_failure(errno, false), true);
  if (::close(fd.release()) != 0) give_up(tmp_failure(errno, false), true);

  // A file cannot take a name that ends in "/".
  if (name.empty()) give_up(fmt::format("rename to {}: {}", shown(full), os_error_text(ENOTDIR)), true);
  if (::renameat(dir->get(), tmp_name.c_str(), dir->get(), name.c_str()) != 0) {
    const int err = errno;
    give_up(fmt::format("rename to {}: {}", shown(full), os_error_text(err)), true);
  }
  // Some file systems cannot sync a directory; the rename has happened.
  (void)::fsync(dir->get());
  return out;
}

namespace {

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
  bool operator==(const Components&) const = default;
};

// The components of a path text: the root, then the pieces between "/",
// empty pieces and "." left out (but a leading "." of a relative path).
Components components_of(std::string_view text) {
  Components c;
  c.absolute = text.starts_with('/');
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty() && (piece != "." || (first && !c.absolute && start == 0))) c.parts.push_back(piece);
    first = false;
    start = end + 1;
  }
  return c;
}

}  // namespace

std::string host_to_vm_path(const fs::path& host, const fs::path& workspace_root) {
  const std::string host_text = shown(host);
  const std::string root_text = shown(workspace_root);
  if (components_of(host_text) == components_of(root_text)) return "/run/workspace";
  const std::string prefix = root_text.ends_with('/') ? root_text : root_text + "/";
  if (host_text.starts_with(prefix)) return "/run/workspace/" + host_text.substr(prefix.size());
  return host_text;
}

}  // namespace core::mcp
