// Asks one of the start-up questions that run child processes, the way the
// application asks it, and writes the answer and the time it took to a file.
// Tests run it on a pseudo-terminal (support/under_terminal.hpp) to see what
// a user who starts the application from a terminal gets.
//
//   terminal_probe OUT path          the augmented PATH, or "<none>"
//   terminal_probe OUT version EXE   the result of asking EXE --version
//
// OUT gets two lines: the milliseconds taken, then the answer.
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "core/services/path_augment/path_augment.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/updates/updates/version.hpp"

int main(int argc, char** argv) {
  const std::string usage = "usage: terminal_probe OUT path | terminal_probe OUT version EXE\n";
  if (argc < 3) {
    std::cerr << usage;
    return 2;
  }
  const std::string what = argv[2];
  const auto start = std::chrono::steady_clock::now();
  std::string answer;
  if (what == "path" && argc == 3) {
    answer = core::path_augment::augmented_path().value_or("<none>");
  } else if (what == "version" && argc == 4) {
    auto result = core::rt::block_on(core::updates::parse_cli_version(argv[3]));
    answer = (result.ok() ? "version " + result.version() : "error " + result.error());
  } else {
    std::cerr << usage;
    return 2;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::ofstream(argv[1]) << ms.count() << "\n" << answer << "\n";
  return 0;
}
