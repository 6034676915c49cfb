/*
 * Keeps a list of USB vendor and product id pairs in memory, with a JSON file behind it when there
 * is a path. Loading parses the file, brings older versions up to date and falls back to the
 * built-in pairs when no usable file is there; a failed write at that stage is logged, not thrown.
 * A change takes the lock, edits a copy, writes it through a temporary file and a rename, and then
 * sends it to the watch channel, so receivers do not see a list whose write failed. Reads take the
 * channel's current list without the lock.
 */
#include "core/devices/allow_list/allow_list.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/foundation/base/error.hpp"
#include "core/foundation/base/file.hpp"
#include "core/foundation/base/log.hpp"
#include "core/foundation/json/document.hpp"
#include "core/foundation/json/reader.hpp"
#include "core/foundation/json/write.hpp"
#include "core/foundation/rt/fd.hpp"

namespace core::allow_list {

namespace {

namespace fs = std::filesystem;

// Written into each saved document; a file with a lower number is migrated and written back.
// migrate also compares with literal numbers, so a change here has to be matched there.
constexpr std::uint32_t kVersion = 4;
constexpr const char* kLog = "allow-list";

constexpr KnownProduct kNvidia[] = {
    {0x7023, "Jetson AGX Orin Recovery (APX)"},
    {0x7321, "Jetson initrd-flash gadget"},
    {0x7523, "Jetson Orin Nano DevKit Recovery (APX)"},
};
constexpr KnownProduct kLinuxFoundation[] = {
    {0x0104, "Linux multifunction gadget (Jetson initrd-flash UMS)"},
};
constexpr KnownProduct kBroadcom[] = {
    {0x2712, "Raspberry Pi 5 USB boot"},
    {0x2711, "Raspberry Pi 4 USB boot"},
    {0x2710, "Raspberry Pi 3 USB boot"},
    {0x2763, "Raspberry Pi Zero / 3 USB boot"},
    {0x2764, "Raspberry Pi CM4 USB mass-storage"},
    {0x0104, "Raspberry Pi rpiboot multi-function (mass-storage)"},
};
// Serves as the seed list and as the expansion of old entries that name just a vendor. A product
// added here reaches new files and files below version 3, not those already at 3 or later. Product
// 0x0104 stands under two vendors, so only the pair identifies a device.
constexpr KnownVendor kKnownVendors[] = {
    {0x0955, kNvidia},
    {0x1d6b, kLinuxFoundation},
    {0x0a5c, kBroadcom},
};

// The pointer leads into the static table and stays valid for the whole run; an unknown vendor
// gives null.
const KnownVendor* known_vendor(std::uint16_t vid) {
  for (const auto& v : kKnownVendors)
    if (v.vid == vid) return &v;
  return nullptr;
}

// The label plays no part: two entries with the same ids are the same device.
bool same_pair(const Entry& a, const Entry& b) { return a.vid == b.vid && a.pid == b.pid; }

void sort_by_pair(std::vector<Entry>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Entry& a, const Entry& b) { return std::pair(a.vid, a.pid) < std::pair(b.vid, b.pid); });
}

// ---- the document ----

struct RawEntry {
  // Ids stay text at this stage, so a malformed one costs a single entry in migrate instead of
  // refusing the whole document.
  std::string vid;
  // Empty when the entry names just a vendor.
  std::optional<std::string> pid;
  std::optional<std::string> label;
};

struct Persisted {
  std::uint32_t version = 0;
  std::vector<RawEntry> entries;
};

// The document, or json::Error. A known member given twice refuses the
// whole document; unknown members, repeated or not, are ignored.
Persisted parse_persisted(std::string_view text) {
  const auto doc = json::parse_document(text);
  const json::ObjectReader top(doc.value, "struct Persisted");  // refuses anything but an object
  doc.refuse_repeated("", {"version", "entries"});
  Persisted out;
  // A document without a version counts as 0, the oldest, and goes through all the migration
  // steps.
  out.version = top.optional<std::uint32_t>("version").value_or(0);
  const auto* entries = top.find("entries");
  // Unlike the version, the list has no default: without it the document is refused, and load
  // falls back to the seeds.
  if (!entries) throw json::missing_field("entries");
  if (!entries->is_array()) throw json::invalid_type(*entries, "a sequence");
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const auto& item = (*entries)[i];
    if (!item.is_object()) throw json::invalid_type(item, "struct RawEntry");
    doc.refuse_repeated(json::pointer_to_index("/entries", i), {"vid", "pid", "label"});
    const json::ObjectReader r(item, "struct RawEntry");
    out.entries.push_back(RawEntry{r.required<std::string>("vid"), r.required<std::optional<std::string>>("pid"),
                                   r.required<std::optional<std::string>>("label")});
  }
  return out;
}

// Pads to four digits, so 0x104 is written as "0x0104"; parse_hex_u16 reads this form back.
std::string hex_id(std::uint16_t id) { return fmt::format("0x{:04x}", id); }

std::string document_text(const std::vector<Entry>& entries) {
  nlohmann::ordered_json raw = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json item;
    item["vid"] = hex_id(e.vid);
    item["pid"] = hex_id(e.pid);
    // An empty label is written like a missing one, so it comes back from the file as no label.
    if (e.label && !e.label->empty()) item["label"] = *e.label;
    raw.push_back(std::move(item));
  }
  nlohmann::ordered_json doc;
  doc["version"] = kVersion;
  doc["entries"] = std::move(raw);
  return json::pretty(doc) + "\n";
}

// The list a document stands for, and whether the file must be rewritten.
std::pair<std::vector<Entry>, bool> migrate(const Persisted& doc) {
  const std::uint32_t v = doc.version;
  // Versions below 4 are rewritten in any case. At version 4 a dropped entry sets this; from
  // version 5 on it stays false, so loading leaves a newer file as it is.
  bool write_back = v < kVersion;
  std::vector<Entry> list;
  for (const auto& raw : doc.entries) {
    const auto vid = parse_hex_u16(raw.vid);
    if (!vid) {
      if (v < 5) write_back = true;
      continue;
    }
    // A product id that does not parse is treated like a missing one.
    const auto pid = raw.pid ? parse_hex_u16(*raw.pid) : std::nullopt;
    if (pid) {
      list.push_back(Entry{raw.label, *vid, *pid});
      continue;
    }
    // A vendor without a product stood for every known product of it.
    if (v <= 1)
      if (const auto* vendor = known_vendor(*vid))
        for (const auto& p : vendor->products) list.push_back(Entry{std::string(p.label), *vid, p.pid});
    // Reached by entries without a usable product. From version 2 on they are dropped, since the
    // expansion above applies to versions 0 and 1.
    if (v < 5) write_back = true;
  }
  if (v < 3) {
    // Seeds are added just where their pair is missing, so an entry from the file keeps its own
    // label.
    for (auto& seed : seed_entries())
      if (std::none_of(list.begin(), list.end(), [&](const Entry& e) { return same_pair(e, seed); }))
        list.push_back(std::move(seed));
  }
  if (v < 4) {
    // Matters for version 3, which skipped the seeds above; for lower versions the seeds have
    // already supplied this pair.
    if (std::none_of(list.begin(), list.end(), [](const Entry& e) { return e.vid == 0x0955 && e.pid == 0x7523; }))
      list.push_back(Entry{"Jetson Orin Nano DevKit Recovery (APX)", 0x0955, 0x7523});
  }
  std::vector<Entry> unique;
  std::set<std::pair<std::uint16_t, std::uint16_t>> seen;
  // The first entry of a pair wins. Entries from the file come before added ones, so the file's
  // label is the one kept.
  for (auto& e : list)
    if (seen.emplace(e.vid, e.pid).second) unique.push_back(std::move(e));
  sort_by_pair(unique);
  return {std::move(unique), write_back};
}

// ---- the file ----

[[noreturn]] void fail(int err) { throw core::Error(os_error_text(err)); }

// mkdir -p with mode 0777 (before the umask).
void create_dir_all(const fs::path& dir) {
  if (dir.empty()) return;
  // Tries the full path first and climbs to the parents only on ENOENT, so an existing tree costs
  // little.
  if (::mkdir(dir.c_str(), 0777) == 0) return;
  int err = errno;
  if (err == EEXIST) {
    struct stat st;
    // stat follows links, so a link to a directory is accepted.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    fail(err);
  }
  if (err != ENOENT) fail(err);
  const auto parent = dir.parent_path();
  // Ends the recursion: the parent of "/" is "/" itself, and a single relative name has an empty
  // parent.
  if (parent.empty() || parent == dir) fail(err);
  create_dir_all(parent);
  if (::mkdir(dir.c_str(), 0777) == 0) return;
  err = errno;
  struct stat st;
  // Another process may have made the directory since the first try; that counts as success.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  fail(err);
}

void write_all_synced(const fs::path& file, std::string_view text) {
  rt::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) fail(errno);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    // A signal may interrupt the call before anything is written, so it is repeated. A short write
    // is no error either; the loop goes on with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must be on disk before persist_to renames the file, or a crash could leave the final
  // name on incomplete content.
  if (::fsync(fd.get()) != 0) fail(errno);
  // Closed by hand to catch an error reported this late; release keeps the destructor from closing
  // the descriptor a second time.
  if (::close(fd.release()) != 0) fail(errno);
}

// Whether anything (a file, a directory, a dangling link) stands at `path`.
bool something_at(const fs::path& path) {
  struct stat st;
  // Errors other than "not there", such as a denied directory, count as something, so load does
  // not write a new list over a file it cannot see.
  return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // Doubles the buffer while the record does not fit, up to 1 MiB: from 16384 bytes that is six
  // doublings.
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  // pw_dir points into buf, so it is copied into the path before buf goes away.
  return fs::path(found->pw_dir);
}

// Writes the seeds where no usable file is. A file that exists but cannot
// be read or parsed is moved aside first, so the user's list survives; when
// it cannot be moved, it is left as it stands.
void replace_unusable(const fs::path& path, const std::vector<Entry>& seeds, std::string_view why) {
  fs::path aside = path;
  aside += ".bak";
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    log(kLog, "{} {}; cannot move it to {} ({}), using the built-in list", path.string(), why, aside.string(),
        os_error_text(errno));
    return;
  }
  log(kLog, "{} {}; moved it to {} and wrote the built-in list", path.string(), why, aside.string());
  try {
    // A failure is just logged, because load goes on with the seeds in memory either way.
    persist_to(path, seeds);
  } catch (const core::Error& e) {
    log(kLog, "write {}: {}", path.string(), e.what());
  }
}

}  // namespace

// Has no 0x prefix, unlike the form in the file: 0955:7523.
std::string Entry::hex_vid_pid() const { return fmt::format("{:04x}:{:04x}", vid, pid); }

// Accepts an optional lower-case "0x", then an optional plus sign, then hex digits in either case.
// "0x0955", "955" and "+955" all give 0x0955; "0X955" is refused because X is no digit.
std::optional<std::uint16_t> parse_hex_u16(std::string_view text) {
  if (text.size() >= 2 && text.substr(0, 2) == "0x") text.remove_prefix(2);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
    // Checked after each digit, so the value is at most 0xFFFF before the next multiplication and
    // cannot overflow 32 bits. "10000" fails at its fifth digit, while extra leading zeros do no
    // harm.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::span<const KnownVendor> wildcard_expansion() { return kKnownVendors; }

std::vector<Entry> seed_entries() {
  std::vector<Entry> out;
  for (const auto& vendor : kKnownVendors)
    for (const auto& p : vendor.products) out.push_back(Entry{std::string(p.label), vendor.vid, p.pid});
  sort_by_pair(out);
  return out;
}

// Throws core::Error when a step fails; callers decide whether to log it or pass it on.
void persist_to(const fs::path& path, const std::vector<Entry>& entries) {
  create_dir_all(path.parent_path());
  fs::path tmp = path;
  // Turns usb_allowlist.json into usb_allowlist.json.tmp in the same directory, so the rename
  // stays within one file system and replaces the old file in one step.
  tmp.replace_extension(".json.tmp");
  write_all_synced(tmp, document_text(entries));
  if (std::rename(tmp.c_str(), path.c_str()) != 0) fail(errno);
}

std::optional<fs::path> AllowList::default_file_path() {
  const auto home = home_dir();
  if (!home) return std::nullopt;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored in favour of .config under the home directory.
  const fs::path config = xdg && xdg[0] == '/' ? fs::path(xdg) : *home / ".config";
  return config / "lunaric" / "usb_allowlist.json";
}

std::shared_ptr<AllowList> AllowList::load(std::optional<fs::path> path) {
  // Without a path the list lives in memory alone, and publish skips the file.
  if (!path) return std::make_shared<AllowList>(std::nullopt, seed_entries());
  auto seeds = seed_entries();
  const auto bytes = file::read_file(*path, file::kSettingsFileMax);
  if (!bytes) {
    // An empty result stands for a missing and an unreadable file alike. The difference matters: a
    // missing one is simply created, while an unreadable one is moved aside first.
    if (something_at(*path)) {
      replace_unusable(*path, seeds, "cannot be read");
    } else {
      try {
        persist_to(*path, seeds);
      } catch (const core::Error& e) {
        log(kLog, "write {}: {}", path->string(), e.what());
      }
    }
    return std::make_shared<AllowList>(std::move(path), std::move(seeds));
  }
  Persisted doc;
  try {
    doc = parse_persisted(*bytes);
  } catch (const json::Error& e) {
    replace_unusable(*path, seeds, fmt::format("cannot be parsed ({})", e.what()));
    return std::make_shared<AllowList>(std::move(path), std::move(seeds));
  }
  auto [list, write_back] = migrate(doc);
  if (write_back) {
    try {
      persist_to(*path, list);
    } catch (const core::Error& e) {
      // The migrated list is used all the same; the file keeps its old version, so the next load
      // migrates it again.
      log(kLog, "write {}: {}", path->string(), e.what());
    }
  }
  return std::make_shared<AllowList>(std::move(path), std::move(list));
}

AllowList::AllowList(std::optional<fs::path> path, std::vector<Entry> entries)
    : path_(std::move(path)), tx_(std::move(entries)) {}

std::vector<Entry> AllowList::entries() const { return tx_.borrow(); }

bool AllowList::contains(std::uint16_t vid, std::uint16_t pid) const {
  const auto list = tx_.borrow();
  return std::any_of(list.begin(), list.end(), [&](const Entry& e) { return e.vid == vid && e.pid == pid; });
}

rt::Task<bool> AllowList::add(std::uint16_t vid, std::uint16_t pid, std::optional<std::string> label) {
  // Held until the coroutine ends, across the file write too. Otherwise two changes could start
  // from the same list and the later one would undo the earlier.
  auto guard = co_await change_mu_.lock();
  auto list = tx_.borrow();
  auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.vid == vid && e.pid == pid; });
  if (it != list.end()) {
    const bool has_label = it->label && !it->label->empty();
    // A known pair changes in one case: it has no label and a non-empty one is given. Otherwise
    // nothing is written or sent.
    if (has_label || !label || label->empty()) co_return false;
    it->label = std::move(label);
  } else {
    list.push_back(Entry{std::move(label), vid, pid});
    // Keeps the order that migrate and seed_entries also produce.
    sort_by_pair(list);
  }
  co_await publish(std::move(list));
  co_return true;
}

rt::Task<bool> AllowList::remove(std::uint16_t vid, std::uint16_t pid) {
  auto guard = co_await change_mu_.lock();
  auto list = tx_.borrow();
  const auto removed = std::erase_if(list, [&](const Entry& e) { return e.vid == vid && e.pid == pid; });
  // An unknown pair ends here, without a file write or a notice to receivers.
  if (removed == 0) co_return false;
  co_await publish(std::move(list));
  co_return true;
}

// The caller must hold change_mu_, as add and remove do.
rt::Task<void> AllowList::publish(std::vector<Entry> list) {
  if (path_) {
    // The list is captured by reference, which works because this coroutine waits for the write
    // before it moves the list on.
    auto write = [path = *path_, &list] { persist_to(path, list); };
    try {
      co_await rt::spawn_blocking(write);
    } catch (const core::Error& e) {
      throw core::Error(fmt::format("write allow list: {}", e.what()));
    }
  }
  // Reached only when the write succeeded or there is no file. After a failed write the exception
  // leaves first, and the old list stays current.
  tx_.send(std::move(list));
}

rt::Watch<std::vector<Entry>>::Receiver AllowList::subscribe() const { return tx_.subscribe(); }

}  // namespace core::allow_list
