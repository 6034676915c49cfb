/*
 * Both public calls end in one blocking run of "xdg-open": a URL goes in as given, while a path is
 * first reduced to the folder to show and made valid UTF-8. A failed spawn and an unsuccessful
 * exit come out as the same IoError.
 */
#include "foundation/pal/url_opener.hpp"

#include <string>
#include <system_error>

#include "core/foundation/base/text.hpp"

#include "core/foundation/rt/child.hpp"

namespace app::pal {

namespace {

namespace fs = std::filesystem;
namespace rt = core::rt;

// The folder to show for `path`.
fs::path folder_of(const fs::path& path) {
  std::error_code ec;
  // With `ec`, a path that is missing or cannot be examined counts as no directory instead of
  // throwing.
  if (fs::is_directory(path, ec)) return path;
  // "/a/b/" names the same thing as "/a/b": its parent is "/a".
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path parent = fs::path(text).parent_path();
  // A bare name has an empty parent and "/" is its own parent; both are returned as they came.
  if (parent.empty() || parent == fs::path(text)) return path;
  return parent;
}

}  // namespace

namespace url_opener {

void run_xdg_open(std::string_view arg) {
  rt::ChildSpec command;
  command.program = "xdg-open";
  command.args = {std::string(arg)};
  command.in = rt::Stdio::Inherit;
  command.out = rt::Stdio::Inherit;
  command.err = rt::Stdio::Inherit;
  command.own_process_group = false;
  bool ok = false;
  try {
    ok = rt::Child::spawn(command).wait_blocking().success();
  } catch (const std::system_error&) {
    ok = false;
  }
  if (!ok) throw IoError(std::errc::no_such_file_or_directory, std::string(kXdgOpenFailed));
}

}  // namespace url_opener

void LinuxUrlOpener::reveal_in_files(const fs::path& path) const {
  url_opener::run_xdg_open(core::text::utf8_lossy(folder_of(path).native()));
}

void LinuxUrlOpener::open_url(std::string_view url) const { url_opener::run_xdg_open(url); }

}  // namespace app::pal
