// Whole-file reading and writing for the files the program owns.
//
//   read_file(p)                      the bytes, or nullopt when the file is
//                                     missing or cannot be read (a directory,
//                                     no permission, ...)
//   replace_file(p, tmp, text)        writes `tmp` whole, then renames it over
//                                     `p`: readers see the old or the new
//                                     content, never a part. Throws
//                                     std::system_error with the errno.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core::file {

std::optional<std::string> read_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `text` to it.
void write_file(const std::filesystem::path& path, std::string_view text);

void replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary, std::string_view text);

}  // namespace core::file
