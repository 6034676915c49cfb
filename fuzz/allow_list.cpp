// The USB allow list file: the input as `usb_allowlist.json`, loaded as at
// start-up. Whatever the file held, the list is sorted by (vid, pid) with
// one entry per pair, and loading again what the first load left on disk
// gives the same list (but for empty labels, which the file leaves out).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/devices/allow_list/allow_list.hpp"

namespace fs = std::filesystem;
using namespace core::allow_list;

namespace {

// A directory of this process on tmpfs when there is one: each run writes
// and syncs the file.
fs::path work_dir() {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path dir = base / ("lunaric-fuzz-allow-list-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

std::vector<Entry> without_empty_labels(std::vector<Entry> list) {
  for (auto& e : list)
    if (e.label && e.label->empty()) e.label.reset();
  return list;
}

void check(const std::vector<Entry>& list) {
  for (std::size_t i = 1; i < list.size(); ++i) {
    const auto& a = list[i - 1];
    const auto& b = list[i];
    if (a.vid > b.vid || (a.vid == b.vid && a.pid >= b.pid)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path dir = work_dir();
  static const bool cleanup = (std::atexit([] { std::error_code ec; fs::remove_all(dir, ec); }), true);
  (void)cleanup;
  const fs::path file = dir / "usb_allowlist.json";
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(dir / "usb_allowlist.json.bak", ec);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto first = AllowList::load(file)->entries();
  check(first);
  const auto again = AllowList::load(file)->entries();
  if (without_empty_labels(again) != without_empty_labels(first)) std::abort();
  return 0;
}
