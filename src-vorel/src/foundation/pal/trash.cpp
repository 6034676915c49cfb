/*
 * Reduces GIO's trash call to a plain return or an IoError that tells a missing path from other
 * failures.
 */
#include "foundation/pal/trash.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace app::pal {

void move_to_trash(const std::filesystem::path& path) {
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()), g_object_unref);
  GError* error = nullptr;
  if (g_file_trash(file.get(), nullptr, &error)) return;
  const std::string text = error && error->message ? error->message : "the trash failed";
  const auto kind = error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_NOT_FOUND
                        ? std::errc::no_such_file_or_directory
                        : std::errc::io_error;
  // The error can go now: `kind` is already chosen and `text` holds its own copy of the message.
  if (error) g_error_free(error);
  throw IoError(kind, text);
}

}  // namespace app::pal
