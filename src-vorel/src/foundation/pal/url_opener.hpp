// Hands a URL or a folder to the desktop through "xdg-open". The calls block
// until "xdg-open" has exited; run them off the GUI thread where that
// matters. Every failure (program missing, non-zero exit, killed) throws
// `IoError` with the text "xdg-open not found or failed - install a URL
// handler" and the kind "not found".
#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/pal/io_error.hpp"

namespace app::pal {

inline constexpr std::string_view kXdgOpenFailed = "xdg-open not found or failed - install a URL handler";

class LinuxUrlOpener {
 public:
  // Opens the folder that holds `path`: the path itself when it is an
  // existing directory, else its parent (the path itself when it has none).
  void reveal_in_files(const std::filesystem::path& path) const;
  // Passes `url` unchanged to "xdg-open".
  void open_url(std::string_view url) const;
};

using UrlOpener = LinuxUrlOpener;

namespace url_opener {
// Runs "xdg-open" with the one argument, inheriting standard input, output
// and error, and waits for it.
void run_xdg_open(std::string_view arg);
}  // namespace url_opener

}  // namespace app::pal
