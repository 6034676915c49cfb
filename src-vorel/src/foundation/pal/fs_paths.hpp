// Where the application keeps its configuration, cache and state files: the
// XDG base directories (only absolute values of XDG_CONFIG_HOME,
// XDG_CACHE_HOME, XDG_STATE_HOME count) joined with "lunaric", else
// ~/.config/lunaric, ~/.cache/lunaric and ~/.local/state/lunaric. The home
// directory is HOME when set and not empty, else the user database's entry.
// Paths are only computed, never created; the operations never fail.
#pragma once

#include <filesystem>

namespace app::pal {

class LinuxFsPaths {
 public:
  std::filesystem::path config_dir() const;
  std::filesystem::path cache_dir() const;
  std::filesystem::path state_dir() const;
};

using FsPaths = LinuxFsPaths;

}  // namespace app::pal
