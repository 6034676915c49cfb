// Whole-file reading and writing for the files the program owns.
//
//   read_file(p, max_bytes)           the bytes of a regular file of at most
//                                     `max_bytes`, or nullopt when the file is
//                                     missing, cannot be read, is anything but
//                                     a regular file (a FIFO, a device, a
//                                     directory, ...) or holds more than
//                                     `max_bytes`. Links are followed. Never
//                                     blocks on a FIFO and never holds more
//                                     than `max_bytes` (+ one read) in memory.
//   replace_file(p, tmp, text)        writes `tmp` whole, then renames it over
//                                     `p`: readers see the old or the new
//                                     content, never a part. Throws
//                                     std::system_error with the errno.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core::file {

// The cap for settings and state files (JSON records, one-line state files).
inline constexpr std::size_t kSettingsFileMax = std::size_t{4} << 20;

// The cap is checked while reading too: /proc files report a size of 0.
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Creates or truncates `path` and writes `text` to it.
void write_file(const std::filesystem::path& path, std::string_view text);

void replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary, std::string_view text);

}  // namespace core::file
