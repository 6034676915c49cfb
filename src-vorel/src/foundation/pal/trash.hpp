// The desktop trash (the freedesktop.org trash, through GIO):
// a file or a whole directory is moved to the trash of its file system, from
// which the user's file manager can restore it. Blocks: call it on the
// blocking pool.
//
//   pal::move_to_trash(project_dir);   // IoError with GIO's message on failure
#pragma once

#include <filesystem>

#include "foundation/pal/io_error.hpp"

namespace app::pal {

// Moves `path` (not following a final symbolic link) to the trash: the home
// trash under $XDG_DATA_HOME/Trash when it lies on the same file system,
// else that file system's own trash directory. Throws IoError whose text is
// GIO's message, e.g. "Error trashing file /p/x: No such file or directory".
void move_to_trash(const std::filesystem::path& path);

}  // namespace app::pal
