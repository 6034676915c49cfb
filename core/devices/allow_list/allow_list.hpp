// The USB allow list: the host devices, by vendor and product id, that the
// passthrough offers to the VM. One list per process, kept sorted by
// (vid, pid) with at most one entry per pair, published on a latest-value
// channel and written whole to `usb_allowlist.json` on every change.
//
//   auto list = AllowList::load(AllowList::default_file_path());
//   bool changed = co_await list->add(0x0955, 0x7523, "Orin Nano");
//   auto rx = list->subscribe();                 // wakes on every change
//
// A missing file is seeded with the built-in boards; a file that cannot be
// read or parsed is first renamed aside to `usb_allowlist.json.bak`, then
// seeded. Older formats are migrated at load. Changes are serialised under
// one lock across read, write and publish; the file is synced before the
// rename, and a failed write changes nothing and throws
// core::Error("write allow list: {}").
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/rt/async_mutex.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"

namespace core::allow_list {

struct Entry {
  std::optional<std::string> label;  // may be present and empty
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;

  // "0955:7523": each id as four lower-case hex digits.
  std::string hex_vid_pid() const;
  bool operator==(const Entry&) const = default;
};

// "0x0955", "0955", "+955", "000955" -> 0x0955; "0X0955", "10000", "" -> none.
std::optional<std::uint16_t> parse_hex_u16(std::string_view text);

// One row of the built-in table: a product of a known vendor and its label.
struct KnownProduct {
  std::uint16_t pid = 0;
  std::string_view label;
};
struct KnownVendor {
  std::uint16_t vid = 0;
  std::span<const KnownProduct> products;  // in table order
};

// The built-in table: the boards' vendors with their known products, in
// table order (NVIDIA, Linux Foundation, Broadcom). Old files that name a
// vendor without a product stand for all of its products.
std::span<const KnownVendor> wildcard_expansion();

// The built-in boards, sorted by (vid, pid).
std::vector<Entry> seed_entries();

// Writes `entries` as the version 4 document (whole, synced, renamed over
// `path` from its ".json.tmp" sibling), creating missing parent
// directories. Throws core::Error with the I/O error's text, e.g. "File
// exists (os error 17)" when a parent is a regular file.
void persist_to(const std::filesystem::path& path, const std::vector<Entry>& entries);

class AllowList {
 public:
  // `usb_allowlist.json` in the user's configuration directory for
  // "lunaric"; none without a home directory.
  static std::optional<std::filesystem::path> default_file_path();
  // Reads, migrates and when needed rewrites the file; never fails. With no
  // path the list lives in memory only.
  static std::shared_ptr<AllowList> load(std::optional<std::filesystem::path> path);

  std::vector<Entry> entries() const;
  bool contains(std::uint16_t vid, std::uint16_t pid) const;
  // Whether the list changed; a changed list is written, then published.
  rt::Task<bool> add(std::uint16_t vid, std::uint16_t pid, std::optional<std::string> label);
  rt::Task<bool> remove(std::uint16_t vid, std::uint16_t pid);
  // A receiver that has seen the current list.
  rt::Watch<std::vector<Entry>>::Receiver subscribe() const;

  const std::optional<std::filesystem::path>& path() const { return path_; }

  AllowList(std::optional<std::filesystem::path> path, std::vector<Entry> entries);

 private:
  // Writes `list` (when there is a path), then makes it the channel's value.
  // Called with change_mu_ held; a failed write publishes nothing.
  rt::Task<void> publish(std::vector<Entry> list);

  std::optional<std::filesystem::path> path_;
  rt::Watch<std::vector<Entry>> tx_;
  rt::AsyncMutex change_mu_;  // one change at a time: read, write, publish
};

}  // namespace core::allow_list
