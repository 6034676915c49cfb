#include "core/packages/extension_edit/edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/packages/extension_edit/yaml_check.hpp"
#include "core/projects/projects/project_files.hpp"
#include "core/foundation/rt/fd.hpp"

namespace core::extension_edit {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string text) { throw ExtensionEditError(std::move(text)); }

// How a name or version from outside is shown inside a refusal: one line,
// control characters escaped, at most 64 code points.
std::string shown(std::string_view s) {
  constexpr std::size_t kShownMax = 64;
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (count++ == kShownMax) {
      out += "\u2026";
      break;
    }
    const std::size_t start = i;
    const char32_t c = text::next_code_point(s, i);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else if (c == 0xFFFD && !text::is_utf8(s.substr(start, i - start))) {
      out += "\\u{fffd}";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '+' || c == '-';
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string display(const fs::path& p) { return text::utf8_lossy(p.native()); }

// One lock per file, for as long as some add holds or waits for it.
class FileLocks {
 public:
  static FileLocks& shared() {
    static FileLocks locks;
    return locks;
  }

  void lock(const std::string& key) {
    std::unique_lock guard(mu_);
    Slot& slot = slots_[key];
    ++slot.users;
    cv_.wait(guard, [&] { return !slot.held; });
    slot.held = true;
  }

  void unlock(const std::string& key) {
    std::lock_guard guard(mu_);
    auto it = slots_.find(key);
    it->second.held = false;
    if (--it->second.users == 0) slots_.erase(it);
    cv_.notify_all();
  }

 private:
  struct Slot {
    bool held = false;
    int users = 0;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Slot> slots_;
};

class FileLock {
 public:
  explicit FileLock(std::string key) : key_(std::move(key)) { FileLocks::shared().lock(key_); }
  ~FileLock() { FileLocks::shared().unlock(key_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::string key_;
};

std::uint64_t nanoseconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()));
}

void write_all(int fd, std::string_view content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category());
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The old text with the insertion made, written straight from its pieces.
void write_spliced(int fd, std::string_view old_text, const Outcome& outcome) {
  write_all(fd, old_text.substr(0, outcome.offset));
  write_all(fd, outcome.bytes);
  write_all(fd, old_text.substr(outcome.offset));
}

// The new text in a sibling of the target, on disk and closed; removed again
// unless it was renamed over the target.
class Temporary {
 public:
  Temporary(const fs::path& target, std::string_view old_text, const Outcome& outcome, const std::string& shown_path) {
    struct stat st{};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    const std::string base = text::is_utf8(target.filename().native()) ? target.filename().native() : "file";
    rt::UniqueFd fd;
    int err = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
      path_ = target.parent_path() / projects::temporary_name(base, projects::temporary_stamp(nanoseconds_now()));
      fd.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (fd) break;
      err = errno;
      if (err != EEXIST) break;
    }
    if (!fd) fail(fmt::format("write {}: {}", shown_path, os_error_text(err)));
    try {
      if (exists) {
        // The owner is kept where this process may set it; the mode always.
        if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)::fchown(fd.get(), st.st_uid, st.st_gid);
        if (::fchmod(fd.get(), st.st_mode & 07777) != 0) throw std::system_error(errno, std::generic_category());
      }
      write_spliced(fd.get(), old_text, outcome);
      if (::fsync(fd.get()) != 0) throw std::system_error(errno, std::generic_category());
      if (::close(fd.release()) != 0) throw std::system_error(errno, std::generic_category());
    } catch (const std::system_error& e) {
      ::unlink(path_.c_str());
      fail(fmt::format("write {}: {}", shown_path, os_error_text(e.code().value())));
    }
  }
  ~Temporary() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  // Renames the sibling over `target`. The sibling's bytes are on disk
  // already, so after a crash the name holds the old text or the new one,
  // whole either way.
  void commit(const fs::path& target, const std::string& shown_path) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      fail(fmt::format("write {}: {}", shown_path, os_error_text(errno)));
    }
    path_.clear();
  }

 private:
  fs::path path_;
};

std::string read_as(const fs::path& file, const std::string& shown_path) {
  auto failure = [&](std::string_view reason) { fail(fmt::format("read {}: {}", shown_path, reason)); };
  // Non-blocking, so a FIFO in the file's place never stalls the open.
  rt::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) failure(os_error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) failure(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) failure(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) failure("not a regular file");
  // Read straight into the text, sized by the file's length and grown when
  // the file grows meanwhile; one byte over the cap is enough to refuse.
  std::string out(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kProjectFileMax) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(std::min(out.size() * 2, kProjectFileMax + 1));
    const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure(os_error_text(errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (have > kProjectFileMax) failure("file too large (more than 16 MiB)");
  }
  out.resize(have);
  if (!text::is_utf8(out)) failure("stream did not contain valid UTF-8");
  return out;
}

// Whether the file still holds exactly `text`, compared a piece at a time
// (no copy of the file is made). Any failure to read counts as a change.
bool still_holds(const fs::path& file, std::string_view text) {
  rt::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::size_t>(st.st_size) != text.size()) return false;
  char buf[16384];
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return have == text.size();
    const auto got = static_cast<std::size_t>(n);
    if (got > text.size() - have || std::memcmp(buf, text.data() + have, got) != 0) return false;
    have += got;
  }
}

// The first content line from `from` up to `end`.
std::optional<std::size_t> first_content(LineSpan lines, std::size_t from, std::size_t end) {
  for (std::size_t j = from; j < end; ++j) {
    if (is_content(lines[j])) return j;
  }
  return std::nullopt;
}

bool is_list_item(std::string_view line) { return line.substr(indentation(line)).starts_with('-'); }

// Whether the key at `key_line` (indentation `key_indent`) has a list as its
// value: its first deeper content line is an item, or, with nothing deeper,
// the next content line is an item at the key's own column (YAML allows a
// list there).
bool holds_list(LineSpan lines, std::size_t key_line, std::size_t end, std::size_t key_indent) {
  if (auto first = first_content(lines, key_line + 1, end)) return is_list_item(lines[*first]);
  if (auto next = first_content(lines, end, lines.size()))
    return indentation(lines[*next]) == key_indent && is_list_item(lines[*next]);
  return false;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const AddPackageResult& r) {
  j = nlohmann::ordered_json{{"added", r.added}, {"start_line", r.start_line}, {"end_line", r.end_line}};
}

fs::path config_path(const fs::path& directory) { return directory / "lunaric.yaml"; }

void check_package_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= kPackageNameMax && is_alnum(name.front());
  for (char c : name) ok = ok && is_name_byte(c);
  if (!ok) {
    fail(fmt::format("invalid package name `{}`: use letters, digits, \".\", \"_\", \"+\" or \"-\", starting with a "
                     "letter or digit (at most 256 bytes)",
                     shown(name)));
  }
}

void check_version(std::string_view version) {
  bool ok = text::is_utf8(version);
  for (std::size_t i = 0; ok && i < version.size();) {
    const char32_t c = text::next_code_point(version, i);
    ok = c != '"' && c != '\\' && c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c != 0x2028 && c != 0x2029;
  }
  if (!ok) {
    fail(fmt::format(
        "invalid version `{}`: a version may not hold a double quote, a backslash, a control character or a line break",
        shown(version)));
  }
}

std::string read_project_file(const fs::path& path) { return read_as(path, display(path)); }

std::string Outcome::apply(std::string_view old_text) const {
  std::string out;
  out.reserve(old_text.size() + bytes.size());
  out.append(old_text.substr(0, offset));
  out += bytes;
  out.append(old_text.substr(offset));
  return out;
}

Outcome finalize(std::string_view old_text, LineSpan lines, std::size_t at, const std::vector<std::string>& inserted) {
  std::string_view usual = lines.empty() ? std::string_view() : line_ending(old_text, lines.front());
  if (usual.empty()) usual = "\n";
  const bool terminated = old_text.ends_with('\n');
  Outcome out;
  out.offset = at < lines.size() ? static_cast<std::size_t>(lines[at].data() - old_text.data()) : old_text.size();
  // The old last line, unterminated, is followed by the new lines now.
  if (at == lines.size() && !terminated && !lines.empty() && !inserted.empty()) out.bytes += usual;
  for (std::size_t i = 0; i < inserted.size(); ++i) {
    out.bytes += inserted[i];
    if (i + 1 < inserted.size() || at < lines.size() || terminated) out.bytes += usual;
  }
  return out;
}

Outcome add_or_create(std::string_view old_text, LineSpan text, std::size_t entry, std::size_t end,
                      std::size_t entry_indent, std::string_view entry_label, std::string_view package_name,
                      std::string_view version) {
  const std::size_t key_indent = entry_indent + 2;

  // The entry's keys must sit two columns deeper: anything else would get a
  // second, differently indented block.
  if (holds_list(text, entry, end, entry_indent))
    fail(fmt::format("`{}` holds a list, not keys — add packages by hand", shown(entry_label)));
  if (auto first = first_content(text, entry + 1, end); first && indentation(text[*first]) != key_indent) {
    fail(fmt::format("`{}` indents its keys by {} columns, not 2 — add packages by hand", shown(entry_label),
                     indentation(text[*first]) - entry_indent));
  }

  const std::string entry_line = fmt::format("{}: \"{}\"", package_name, version);

  if (auto block = find_packages_block(text, entry, end, entry_indent)) {
    if (auto value = inline_value(text[block->line]))
      fail(fmt::format("`packages:` is written inline (`{}`) — add packages by hand", *value));
    if (holds_list(text, block->line, block->children_end, key_indent))
      fail("`packages:` is written as a list — add packages by hand");
    for (std::size_t j = block->first_child; j < block->children_end; ++j) {
      if (extract_yaml_key(text[j]) == package_name) return Outcome{};
    }
    const auto at = static_cast<std::uint32_t>(block->children_end + 1);
    Outcome out = finalize(old_text, text, block->children_end, {block->item_indent + entry_line});
    out.result = {true, at, at};
    return out;
  }

  std::size_t point = end;
  while (point > entry + 1) {
    const auto prev = text[point - 1];
    if (is_blank(prev) || (is_comment(prev) && indentation(prev) <= entry_indent)) {
      --point;
    } else {
      break;
    }
  }
  std::vector<std::string> inserted;
  if (point != entry + 1) inserted.emplace_back();  // a separator after the entry's last content
  inserted.push_back(std::string(key_indent, ' ') + "packages:");
  inserted.push_back(std::string(entry_indent + 4, ' ') + entry_line);
  const auto start = static_cast<std::uint32_t>(point + inserted.size() - 1);
  Outcome out = finalize(old_text, text, point, inserted);
  out.result = {true, start, start + 1};
  return out;
}

std::string effective_version(const std::optional<std::string>& version) {
  if (!version || text::trim_white_space(*version).empty()) return "*";
  return *version;
}

namespace {

Outcome edit_lines(std::string_view old_text, std::string_view top_key, const std::optional<std::string>& entry_name,
                   std::string_view package_name, std::string_view version, bool check_source) {
  const auto lines = split_lines(old_text);
  const LineSpan text = lines;
  const auto top = find_top_level_key(text, top_key);
  if (!top) fail(fmt::format("no top-level `{}:` block in lunaric.yaml", top_key));

  if (!entry_name) {
    if (auto value = inline_value(text[*top]))
      fail(fmt::format("`{}` has an inline value (`{}`) — add its packages by hand", top_key, *value));
    return add_or_create(old_text, text, *top, block_end(text, *top, 0), 0, top_key, package_name, version);
  }

  const auto found = find_entry(text, *top, *entry_name);
  if (!found) fail(fmt::format("`{}` not found in `{}:`", shown(*entry_name), top_key));
  const std::size_t indent = indentation(text[found->line]);
  if (auto value = inline_value(text[found->line]))
    fail(fmt::format("`{}` has an inline value (`{}`) — add its packages by hand", shown(*entry_name), *value));
  if (check_source && has_source_block(text, found->line, found->end, indent)) {
    fail(fmt::format(
        "extension `{}` is externally sourced (source: block) — its packages can only be changed at the source",
        shown(*entry_name)));
  }
  return add_or_create(old_text, text, found->line, found->end, indent, *entry_name, package_name, version);
}

}  // namespace

Outcome edit_text(std::string_view old_text, std::string_view top_key, const std::optional<std::string>& entry_name,
                  std::string_view package_name, std::string_view version, bool check_source) {
  Outcome outcome = edit_lines(old_text, top_key, entry_name, package_name, version, check_source);
  // Lines that look like keys may sit inside a scalar (a multi-line quoted
  // value, a plain scalar continued on the next line): what went in there
  // would break the file. A file that did not read as YAML before is not
  // judged.
  if (outcome.result.added && !parses_as_yaml(outcome.apply(old_text)) && parses_as_yaml(old_text))
    fail(fmt::format("adding `{}` there would leave lunaric.yaml unreadable as YAML — add it by hand", package_name));
  return outcome;
}

AddPackageResult write_add(const fs::path& directory, std::string_view top_key,
                           const std::optional<std::string>& entry_name, std::string_view package_name,
                           const std::optional<std::string>& version, bool check_source) {
  return write_add(directory, top_key, entry_name, package_name, version, check_source, {});
}

AddPackageResult write_add(const fs::path& directory, std::string_view top_key,
                           const std::optional<std::string>& entry_name, std::string_view package_name,
                           const std::optional<std::string>& version, bool check_source,
                           const std::function<void()>& before_commit) {
  check_package_name(package_name);
  const std::string written_version = effective_version(version);
  check_version(written_version);

  const fs::path path = config_path(directory);
  const std::string shown_path = display(path);
  // The file a write through the path replaces (links followed), which is
  // also what adds through other paths to it lock.
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  if (ec) fail(fmt::format("read {}: {}", shown_path, os_error_text(ec.value())));

  const FileLock lock(target.native());
  std::string old_text = read_as(target, shown_path);
  for (int attempt = 0; attempt < kCommitTries; ++attempt) {
    Outcome outcome = edit_text(old_text, top_key, entry_name, package_name, written_version, check_source);
    if (!outcome.result.added) return outcome.result;
    Temporary temporary(target, old_text, outcome, shown_path);
    if (before_commit) before_commit();
    if (!still_holds(target, old_text)) {
      old_text = read_as(target, shown_path);
      continue;
    }
    temporary.commit(target, shown_path);
    return outcome.result;
  }
  fail(fmt::format("write {}: the file kept changing on disk while `{}` was being added — try again", shown_path,
                   package_name));
}

}  // namespace core::extension_edit
