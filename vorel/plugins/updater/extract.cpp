/*
 * Streams a gzip'd tar through libarchive and recreates its entries beneath the destination. Both
 * entry points open a reader and pass it to an Unpacker made for that one run, which takes entries
 * in archive order: check the path's text, make the parent directories, create the entry without
 * replacing anything. Links are recorded as they are made, consulted when later parents are
 * needed, and resolved by the kernel once the tree is complete. An ArchiveError leaves what was
 * already written in place, so clearing the destination falls to the caller.
 */
#include "vorel/plugins/updater/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/base/error.hpp"

namespace vorel::updater {

namespace fs = std::filesystem;

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Closes its descriptor on every way out, a throw included. A negative value is allowed, so the
// result of `open` can be wrapped first and tested after. Copying is off so that no descriptor is
// closed twice.
struct ClosingFd {
  int fd = -1;
  explicit ClosingFd(int f) : fd(f) {}
  ~ClosingFd() {
    if (fd >= 0) ::close(fd);
  }
  ClosingFd(const ClosingFd&) = delete;
  ClosingFd& operator=(const ClosingFd&) = delete;
};

// Must be called while the reader is alive, since the text belongs to it.
std::string damaged(archive* a) {
  const char* text = archive_error_string(a);
  return fmt::format("the update archive is damaged: {}", text ? text : "unknown error");
}

// The entry's path as components, "." and empty ones dropped; nothing for the
// archive's root itself.
std::vector<std::string> components_of(const std::string& name) {
  if (name.starts_with('/')) throw ArchiveError(fmt::format("the update archive holds an absolute path: `{}`", name));
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // With `<=` a name that ends in a slash yields one last empty part, which is dropped: `./a//b/`
  // gives {a, b}, and an empty name gives no parts.
  while (pos <= name.size()) {
    auto slash = name.find('/', pos);
    if (slash == std::string::npos) slash = name.size();
    std::string part = name.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    // Refused even where it would cancel out, as in `a/../b`.
    if (part == "..")
      throw ArchiveError(fmt::format("the update archive holds a path that climbs out of it: `{}`", name));
    parts.push_back(std::move(part));
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// Whether `target`, read from the directory of the link whose components are
// `link`, stays inside the root (by its text alone).
bool link_stays_inside(const std::vector<std::string>& link, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  // Counts the directories between the root and the link. For `a/b/l` it starts at 2: `../../x`
  // goes 1, 0, 1 and passes, `../../../x` reaches -1 and fails. Testing at each step also refuses
  // a target that leaves and comes back.
  long depth = static_cast<long>(link.size()) - 1;
  std::size_t pos = 0;
  while (pos <= target.size()) {
    auto slash = target.find('/', pos);
    if (slash == std::string_view::npos) slash = target.size();
    std::string_view part = target.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return false;
  }
  return true;
}

class Unpacker {
 public:
  Unpacker(const fs::path& dest, const ExtractLimits& limits) : dest_(dest), limits_(limits) {}

  void run(archive* a) {
    archive_entry* entry = nullptr;
    for (;;) {
      int rc = archive_read_next_header(a, &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) throw ArchiveError(damaged(a));
      if (++entries_ > limits_.max_entries)
        throw ArchiveError(fmt::format("the update archive holds more than {} entries", limits_.max_entries));
      take(a, entry);
    }
    check_links();
  }

 private:
  void take(archive* a, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    auto parts = components_of(name);
    const auto type = archive_entry_filetype(entry);
    // Hard links are tested separately because the file type does not reveal them.
    if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK))
      throw ArchiveError(fmt::format(
          "the update archive holds `{}`, which is not a file, a directory or a symbolic link", name));
    if (parts.empty()) {
      if (type == AE_IFDIR) return;  // the root itself
      throw ArchiveError(fmt::format("the update archive holds `{}` twice", name));
    }
    make_parents(parts, name);
    const fs::path path = dest_ / join(parts, parts.size());
    const mode_t mode = archive_entry_perm(entry) & 0777;
    if (type == AE_IFDIR) {
      struct stat st {};
      // The owner's bits are forced on so that later entries can be created inside: 0555 becomes
      // 0755.
      if (::mkdir(path.c_str(), mode | 0700) == 0) {
        ::chmod(path.c_str(), mode | 0700);  // whatever the umask
        return;
      }
      // The directory may already exist as the parent of an earlier entry. `lstat` keeps a link to
      // a directory from passing as one.
      if (errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
      fail_create(name, errno);
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      std::string t = target ? target : "";
      if (!link_stays_inside(parts, t))
        throw ArchiveError(fmt::format("the update archive's link `{}` points outside it: `{}`", name, t));
      if (::symlink(t.c_str(), path.c_str()) != 0) fail_create(name, errno);
      links_.insert(join(parts, parts.size()));
      return;
    }
    // O_EXCL makes a repeated name fail with EEXIST instead of overwriting the first file.
    ClosingFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0) fail_create(name, errno);
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      int rc = archive_read_data_block(a, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) throw ArchiveError(damaged(a));
      // The block's end is tested as well as the running total over all files, since a sparse file
      // can reach far with little data. With a limit of 100, 10 bytes at offset 95 fail because
      // they end at 105.
      if (offset < 0 || static_cast<std::uint64_t>(offset) + size > limits_.max_bytes ||
          (bytes_ += size) > limits_.max_bytes)
        throw ArchiveError(fmt::format("the update archive is larger than {} bytes unpacked", limits_.max_bytes));
      const char* p = static_cast<const char*>(block);
      std::size_t left = size;
      off_t at = static_cast<off_t>(offset);
      while (left > 0) {
        // Writing at an explicit offset leaves the gaps of a sparse file as holes. The loop
        // finishes short writes.
        ssize_t n = ::pwrite(out.fd, p, left, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ArchiveError(fmt::format("cannot write `{}`: {}", name, core::os_error_text(errno)));
        p += n;
        left -= static_cast<std::size_t>(n);
        at += n;
      }
    }
    // A sparse file's hole at the end.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
        ::ftruncate(out.fd, static_cast<off_t>(archive_entry_size(entry))) != 0)
      throw ArchiveError(fmt::format("cannot write `{}`: {}", name, core::os_error_text(errno)));
    ::fchmod(out.fd, mode);
  }

  // The directories above an entry: made when missing; never through a link
  // and never over a file.
  void make_parents(const std::vector<std::string>& parts, const std::string& name) {
    // Stops short of the entry itself: `a/b/c` checks `a`, then `a/b`.
    for (std::size_t n = 1; n < parts.size(); ++n) {
      std::string rel = join(parts, n);
      if (links_.count(rel)) throw ArchiveError(fmt::format("the update archive writes through its link `{}`", rel));
      const fs::path dir = dest_ / rel;
      struct stat st {};
      if (::lstat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        throw ArchiveError(fmt::format("the update archive holds `{}` twice", rel));
      }
      if (::mkdir(dir.c_str(), 0755) != 0) fail_create(name, errno);
    }
  }

  [[noreturn]] void fail_create(const std::string& name, int err) {
    if (err == EEXIST) throw ArchiveError(fmt::format("the update archive holds `{}` twice", name));
    throw ArchiveError(fmt::format("cannot create `{}`: {}", name, core::os_error_text(err)));
  }

  // Each link, resolved through the unpacked tree as it now is, must stay
  // beneath it (a link may lead through another that climbs).
  void check_links() {
    if (links_.empty()) return;
    ClosingFd root(::open(dest_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) throw ArchiveError(fmt::format("cannot open {}: {}", dest_.string(), core::os_error_text(errno)));
    for (const auto& rel : links_) {
      open_how how{};
      // Follows the link to its end without opening the target for reading. This catches what the
      // text check cannot: with `a/up` leading to `..`, a link to `a/up/..` looks inside but
      // climbs above the root, and RESOLVE_BENEATH makes that fail.
      how.flags = O_PATH | O_CLOEXEC;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
      long fd = ::syscall(SYS_openat2, root.fd, rel.c_str(), &how, sizeof how);
      if (fd >= 0) {
        ::close(static_cast<int>(fd));
        continue;
      }
      // Any other error, a loop of links included, refuses the archive.
      if (errno == ENOENT) continue;  // dangling, but inside
      std::string target = fs::read_symlink(dest_ / rel).string();
      throw ArchiveError(fmt::format("the update archive's link `{}` points outside it: `{}`", rel, target));
    }
  }

  fs::path dest_;
  ExtractLimits limits_;
  // Paths as `join` spells them, so `./a` and `a` are the same key.
  std::set<std::string> links_;
  std::uint64_t entries_ = 0;
  std::uint64_t bytes_ = 0;
};

std::unique_ptr<archive, ArchiveDeleter> reader() {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) throw ArchiveError("the update archive cannot be read: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  return a;
}

}  // namespace

void extract_tar_gz(int fd, const fs::path& dest, const ExtractLimits& limits) {
  auto a = reader();
  if (archive_read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK) throw ArchiveError(damaged(a.get()));
  Unpacker(dest, limits).run(a.get());
}

// The reader works on `data` in place, so the bytes must stay valid until this returns.
void extract_tar_gz(std::string_view data, const fs::path& dest, const ExtractLimits& limits) {
  auto a = reader();
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) throw ArchiveError(damaged(a.get()));
  Unpacker(dest, limits).run(a.get());
}

}  // namespace vorel::updater
