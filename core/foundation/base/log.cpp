/*
 * Assembles the whole line in memory, then writes it straight to the descriptor, resuming after a
 * partial write.
 */
#include "core/foundation/base/log.hpp"

#include <unistd.h>

#include <string>

namespace core {

void log_line(std::string_view component, std::string_view message) {
  std::string line;
  // The 4 is "[", "] " and the newline.
  line.reserve(component.size() + message.size() + 4);
  line += '[';
  line += component;
  line += "] ";
  line += message;
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // On failure the rest of the line is dropped and the caller is not told.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace core
