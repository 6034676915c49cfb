// Runs a program on a new pseudo-terminal, as a user who starts it from a
// terminal does: `script` gives it a session of its own whose controlling
// terminal is the pseudo-terminal, with the program in the foreground group.
// Header only.
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/foundation/rt/child.hpp"

namespace test_support {

inline std::string shell_quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `argv` under `script` with `env` set over the test's environment and
// waits at most `limit`; true when `script` ran the program to its end.
inline bool run_under_terminal(const std::vector<std::string>& argv,
                               std::vector<std::pair<std::string, std::string>> env,
                               std::chrono::seconds limit) {
  std::string line;
  for (const auto& word : argv) line += (line.empty() ? "" : " ") + shell_quoted(word);
  core::rt::ChildSpec command{.program = "script",
                              .args = {"-q", "-e", "-f", "-c", line, "/dev/null"},
                              .env = std::move(env),
                              .in = core::rt::Stdio::Null,
                              .out = core::rt::Stdio::Null,
                              .err = core::rt::Stdio::Null};
  auto child = core::rt::Child::spawn(command);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto status = child.try_wait()) return status->success();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child.signal_group(SIGKILL);
  child.wait_blocking();
  return false;
}

}  // namespace test_support
