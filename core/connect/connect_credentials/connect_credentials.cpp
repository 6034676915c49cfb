/*
 * Reads the command-line tool's credentials file, describes its profiles and switches the default
 * one. Reading goes from a size-capped byte read through the JSON parser into small structs that
 * hold just the members needed here. Switching instead edits the whole parsed document, so members
 * the structs ignore survive. It writes the result to a temporary file beside the original, checks
 * that the original has not changed since it was read, and renames over it, starting again when it
 * has. Failures to read, parse or write surface as CredentialsError, while a missing file is
 * simply an empty answer for the loading calls.
 */
#include "core/connect/connect_credentials/connect_credentials.hpp"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/foundation/json/document.hpp"
#include "core/foundation/json/error.hpp"
#include "core/foundation/json/reader.hpp"
#include "core/foundation/json/write.hpp"
#include "core/foundation/rt/fd.hpp"

namespace core::connect_credentials {

namespace fs = std::filesystem;
using Value = nlohmann::json;

namespace {

// 4 MiB, or 4194304 bytes. A file of exactly this size is still accepted.
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;
constexpr std::string_view kDirName = "lunaric-connect";

// What the reader reads; every other key is left alone.
struct PersistedUser {
  std::string email;
  std::string name;
};

struct PersistedProfile {
  std::string api_url;
  PersistedUser user;
  std::optional<std::string> organization_id;
};

struct PersistedConfig {
  std::string default_profile;
  std::map<std::string, PersistedProfile> profiles;
};

std::string shown(const fs::path& path) { return text::utf8_lossy(path.native()); }

[[noreturn]] void fail_read(const fs::path& path, int err) {
  throw CredentialsError(fmt::format("read {}: {}", shown(path), os_error_text(err)));
}

// The file's bytes, or nullopt when it does not exist and `missing_ok`.
// Never waits on a FIFO and never holds more than the cap.
std::optional<std::string> read_bytes(const fs::path& path, bool missing_ok) {
  // O_NONBLOCK is what keeps the open from hanging on a FIFO that has no writer.
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT && missing_ok) return std::nullopt;
    fail_read(path, err);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail_read(path, errno);
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) fail_read(path, EISDIR);
  // Refuses a large regular file before reading any of it. The check in the loop is still needed,
  // because the file may grow and a pipe or device does not report its length here.
  if (st.st_size > static_cast<off_t>(kMaxFileBytes)) fail_read(path, EFBIG);
  std::string bytes;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_read(path, errno);
    if (n == 0) return bytes;
    // The subtraction cannot wrap, as bytes.size() never passes the cap. With 10 bytes of room
    // left, a read of 11 fails before anything is appended.
    if (static_cast<std::size_t>(n) > kMaxFileBytes - bytes.size()) fail_read(path, EFBIG);
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// ---------------------------------------------------------------------------
// The reader: a struct is an object read by member names (a known name given
// twice is refused, others are ignored) or an array read by position, the
// two forms a derived reader accepts.

[[noreturn]] void too_long(std::size_t size) {
  throw json::Error(fmt::format("invalid length {}, expected fewer elements in array", size));
}

[[noreturn]] void too_short(std::size_t size, std::string_view expected, std::size_t fields) {
  throw json::Error(fmt::format("invalid length {}, expected {} with {} elements", size, expected, fields));
}

// Present members with a wrong value fail first, in declaration order, then
// the first missing required one.
void require_present(const Value& object, std::initializer_list<std::string_view> names) {
  for (auto name : names)
    if (!object.contains(name)) throw json::missing_field(name);
}

// Both members default to an empty string, so an object may leave out either and an array may have
// zero, one or two elements. This differs from the profile and the config, whose arrays must have
// their full length.
PersistedUser read_user(const json::Document& doc, const Value& v, const std::string& at) {
  constexpr std::string_view kExpected = "struct PersistedUser";
  PersistedUser user;
  if (v.is_array()) {
    if (v.size() > 2) too_long(v.size());
    if (v.size() > 0) user.email = json::read<std::string>(v[0]);
    if (v.size() > 1) user.name = json::read<std::string>(v[1]);
    return user;
  }
  if (!v.is_object()) throw json::invalid_type(v, kExpected);
  // The parsed value keeps one entry per name, so repeats cannot be seen in it. The document is
  // asked instead, using the JSON pointer `at` to say which object is meant; hence each reader
  // passes a pointer down along with the value.
  doc.refuse_repeated(at, {"email", "name"});
  json::ObjectReader r(v, kExpected);
  user.email = r.optional<std::string>("email").value_or("");
  user.name = r.optional<std::string>("name").value_or("");
  return user;
}

PersistedProfile read_profile(const json::Document& doc, const Value& v, const std::string& at) {
  constexpr std::string_view kExpected = "struct PersistedProfile";
  PersistedProfile p;
  if (v.is_array()) {
    // The positions are api_url, user and organization_id. The id may be null, but its place has
    // to be there.
    if (v.size() < 3) too_short(v.size(), kExpected, 3);
    if (v.size() > 3) too_long(v.size());
    p.api_url = json::read<std::string>(v[0]);
    p.user = read_user(doc, v[1], json::pointer_to_index(at, 1));
    p.organization_id = json::read<std::optional<std::string>>(v[2]);
    return p;
  }
  if (!v.is_object()) throw json::invalid_type(v, kExpected);
  doc.refuse_repeated(at, {"api_url", "user", "organization_id"});
  json::ObjectReader r(v, kExpected);
  if (const auto* url = r.find("api_url")) p.api_url = json::read<std::string>(*url);
  // The pointer grows with each level: for a profile named work this passes /profiles/work/user.
  if (const auto* user = r.find("user")) p.user = read_user(doc, *user, json::pointer_to_member(at, "user"));
  p.organization_id = r.required<std::optional<std::string>>("organization_id");
  require_present(v, {"api_url", "user"});
  return p;
}

// A name given twice in `profiles` is no error: the later entry stands.
std::map<std::string, PersistedProfile> read_profiles(const json::Document& doc, const Value& v,
                                                      const std::string& at) {
  if (!v.is_object()) throw json::invalid_type(v, "a map");
  std::map<std::string, PersistedProfile> out;
  for (const auto& [name, profile] : v.items())
    out.emplace(name, read_profile(doc, profile, json::pointer_to_member(at, name)));
  return out;
}

PersistedConfig read_config(const json::Document& doc) {
  constexpr std::string_view kExpected = "struct PersistedConfig";
  const Value& v = doc.value;
  PersistedConfig c;
  if (v.is_array()) {
    if (v.size() < 2) too_short(v.size(), kExpected, 2);
    if (v.size() > 2) too_long(v.size());
    c.default_profile = json::read<std::string>(v[0]);
    c.profiles = read_profiles(doc, v[1], json::pointer_to_index("", 1));
    return c;
  }
  if (!v.is_object()) throw json::invalid_type(v, kExpected);
  doc.refuse_repeated("", {"default_profile", "profiles"});
  json::ObjectReader r(v, kExpected);
  if (const auto* d = r.find("default_profile")) c.default_profile = json::read<std::string>(*d);
  // Equals the pointer to the member "profiles" at the root, whose own pointer is the empty
  // string.
  if (const auto* p = r.find("profiles")) c.profiles = read_profiles(doc, *p, "/profiles");
  require_present(v, {"default_profile", "profiles"});
  return c;
}

// The file read and parsed; nullopt when it does not exist.
std::optional<PersistedConfig> load(const fs::path& path) {
  auto bytes = read_bytes(path, /*missing_ok=*/true);
  if (!bytes) return std::nullopt;
  try {
    return read_config(json::parse_document(*bytes));
  } catch (const json::Error& e) {
    throw CredentialsError(fmt::format("parse {}: {}", shown(path), e.what()));
  }
}

// HOME wins when it is set and not empty; otherwise the user database is asked.
std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // ERANGE means the buffer was too small. From 16384 bytes it doubles up to 1048576 and is tried
  // once more at that size; if that is still too small, `found` is null and the result is nullopt.
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  // The entry's strings point into `buf`, so the path has to be copied out before the function
  // returns.
  return fs::path(found->pw_dir);
}

// ---------------------------------------------------------------------------
// Switching

// A temporary file beside the target, removed unless it was renamed.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const fs::path& path() const { return path_; }
  // Call this only after the rename succeeded. With the path cleared, the destructor has nothing
  // to remove.
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

[[noreturn]] void fail_os(std::string_view what, int err) {
  throw CredentialsError(fmt::format("{}: {}", what, os_error_text(err)));
}

// The switched document's text.
std::string switched_text(const fs::path& path, const std::string& bytes, std::string_view name) {
  Value doc;
  try {
    doc = json::parse_document(bytes).value;  // a repeated name: the later value
  } catch (const json::Error& e) {
    throw CredentialsError(fmt::format("parse {}: {}", shown(path), e.what()));
  }
  if (!doc.is_object()) throw CredentialsError("credentials.json is not an object");
  auto profiles = doc.find("profiles");
  if (profiles == doc.end() || !profiles->is_object() || !profiles->contains(name))
    throw CredentialsError(fmt::format("profile '{}' not found", name));
  doc["default_profile"] = std::string(name);
  try {
    return json::pretty(doc);
  } catch (const std::exception& e) {
    throw CredentialsError(fmt::format("serialize: {}", e.what()));
  }
}

// A new file beside `path` holding `text`: created 0600 under a name nobody
// else holds (so no other file or link is ever written through), written
// whole and flushed to disk.
std::unique_ptr<TempFile> write_temporary(const fs::path& path, std::string_view text, const SwitchHooks& hooks) {
  // In the target's own directory, so that the rename stays within one filesystem, where it
  // replaces the file in a single step. mkostemp overwrites the six X characters in place, which
  // is why the pattern is a mutable string.
  std::string pattern = (path.parent_path() / (path.filename().native() + ".tmp-XXXXXX")).native();
  rt::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) fail_os("write tmp", errno);
  // Built after mkostemp, when `pattern` holds the real name. From here on every failure path
  // removes the file.
  auto tmp = std::make_unique<TempFile>(fs::path(pattern));
  if (::fchmod(fd.get(), 0600) != 0) fail_os("chmod tmp", errno);
  // The hook sees the file with its final mode but still empty.
  if (hooks.created) hooks.created(tmp->path());
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_os("write tmp", errno);
    // write may take fewer bytes than it was offered, so the loop moves on by what was taken: 100
    // bytes with 60 written leaves 40 for the next turn.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash cannot leave the new name pointing at contents that
  // never reached the disk.
  if (::fsync(fd.get()) != 0) fail_os("write tmp", errno);
  // The descriptor is released first so that its owner does not close it a second time. Closing by
  // hand lets a late write error be reported.
  if (::close(fd.release()) != 0) fail_os("write tmp", errno);
  return tmp;
}

// The bytes now on disk, or nullopt when they cannot be read at all.
std::optional<std::string> bytes_now(const fs::path& path) {
  try {
    return read_bytes(path, /*missing_ok=*/true);
  } catch (const CredentialsError&) {
    return std::nullopt;
  }
}

// Makes the rename itself durable. Errors are ignored because the switch has already taken effect
// by then. An empty path stands for the current directory, which is what a bare file name gives as
// its parent.
void sync_directory(const fs::path& dir) {
  rt::UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

// ---------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& out, const ConnectProfile& p) {
  // An ordered object keeps its members in the order they are added, so the lines below fix the
  // output order.
  out = nlohmann::ordered_json::object();
  out["profile_name"] = p.profile_name;
  out["user_name"] = p.user_name;
  out["user_email"] = p.user_email;
  out["api_url"] = p.api_url;
  // Left out when absent rather than written as null.
  if (p.organization_id) out["organization_id"] = *p.organization_id;
  out["initial"] = p.initial;
}

void to_json(nlohmann::ordered_json& out, const ProfileSummary& s) {
  out = nlohmann::ordered_json{{"name", s.name}, {"api_url", s.api_url}};
}

fs::path default_credentials_path() {
  if (auto home = home_dir()) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored in favour of .config under the home directory. With /x
    // set, the file is looked for in /x/lunaric-connect.
    const fs::path config = xdg && xdg[0] == '/' ? fs::path(xdg) : *home / ".config";
    return config / kDirName / kCredentialsFileName;
  }
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / ".config" / kDirName / kCredentialsFileName;
}

// The name's first character in upper case, or the email's when the name is empty, or "?" when
// both are. "alice" gives "A", and a digit stays as it is.
std::string avatar_initial(std::string_view name, std::string_view email) {
  const std::string_view source = name.empty() ? email : name;
  if (source.empty()) return "?";
  const auto c = static_cast<unsigned char>(source[0]);
  // ASCII directly: GLib's mapping follows the locale (a Turkish one makes
  // "i" a dotted capital), the avatar letter does not.
  if (c < 0x80) return std::string(1, c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
  std::size_t end = 0;
  text::next_code_point(source, end);
  // A broken sequence is repaired first, because g_utf8_strup needs valid UTF-8. Its result can be
  // longer than one character: "ß" becomes "SS".
  const std::string first = text::utf8_lossy(source.substr(0, end));
  gchar* upper = g_utf8_strup(first.data(), static_cast<gssize>(first.size()));
  std::string out = upper ? upper : first;
  g_free(upper);
  return out;
}

// Returns nullopt both for a missing file and for a default_profile that names no entry; a file
// that cannot be read or parsed throws.
std::optional<ConnectProfile> load_profile(const fs::path& path) {
  auto config = load(path);
  if (!config) return std::nullopt;
  auto it = config->profiles.find(config->default_profile);
  if (it == config->profiles.end()) return std::nullopt;
  const PersistedProfile& p = it->second;
  return ConnectProfile{
      .profile_name = config->default_profile,
      .user_name = p.user.name,
      .user_email = p.user.email,
      .api_url = p.api_url,
      .organization_id = p.organization_id,
      .initial = avatar_initial(p.user.name, p.user.email),
  };
}

std::vector<ProfileSummary> load_all_profiles(const fs::path& path) {
  auto config = load(path);
  if (!config) return {};
  std::vector<ProfileSummary> out;
  out.reserve(config->profiles.size());
  // The map is in byte order already; the default moves to the front.
  if (auto it = config->profiles.find(config->default_profile); it != config->profiles.end())
    out.push_back({it->first, it->second.api_url});
  // Skips the default, which was already placed in front. With profiles a, b and c and b as the
  // default, the order is b, a, c; if the default names no entry, it is plain a, b, c.
  for (const auto& [name, p] : config->profiles)
    if (name != config->default_profile) out.push_back({name, p.api_url});
  return out;
}

// Each attempt repeats the full cycle of reading, editing and writing a temporary file.
// hooks.attempts bounds the cycles, and when it is zero or less the loop never runs and the final
// error is thrown.
void switch_profile(const fs::path& path, std::string_view name, const SwitchHooks& hooks) {
  for (int attempt = 0; attempt < hooks.attempts; ++attempt) {
    // With missing_ok false a missing file throws, so the optional always holds a value here.
    const std::string before = *read_bytes(path, /*missing_ok=*/false);
    const std::string text = switched_text(path, before, name);
    auto tmp = write_temporary(path, text, hooks);
    if (hooks.before_rename) hooks.before_rename();
    // The CLI may have signed in or out since the read: start over on its
    // content rather than overwrite it.
    if (bytes_now(path) != before) continue;
    if (std::rename(tmp->path().c_str(), path.c_str()) != 0) fail_os("rename", errno);
    // The temporary name no longer exists after the rename, so the cleanup must not act on it.
    tmp->release();
    sync_directory(path.parent_path());
    return;
  }
  throw CredentialsError(
      fmt::format("credentials.json kept changing while switching to profile '{}'; try again", name));
}

}  // namespace core::connect_credentials
