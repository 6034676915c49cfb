// Whether a process has ended, as the tests that end processes ask it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace test_support {

// No such process, or a zombie nobody has reaped yet: it has ended all the
// same.
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // Reaped between the two looks: gone too.
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// The text the program gives for an OS error: "No such file or directory (os
// error 2)".
inline std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace test_support
