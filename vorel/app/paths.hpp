// Where the shell keeps an application's files.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vorel {

// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is an absolute path,
// otherwise $HOME/.local/share/<identifier> (the passwd home when HOME is
// unset).
std::filesystem::path app_data_dir(std::string_view identifier);

// The directory of the running executable.
std::optional<std::filesystem::path> executable_dir();

}  // namespace vorel
