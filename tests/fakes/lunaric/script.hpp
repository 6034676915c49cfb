// The script interpreter behind FAKE_LUNARIC_SCRIPT. The language is
// described at the top of main.cpp.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dispatch.hpp"

namespace fake_lunaric {

class Script {
 public:
  // Reads and checks the whole file; throws UsageError naming the line.
  static Script load(const std::string& path);

  // Runs the section chosen for `args` and returns the exit code; nullopt
  // when no section applies, so the built-in commands answer instead.
  std::optional<int> run_for(const Args& args) const;

 private:
  struct Section {
    std::optional<std::vector<std::string>> when;  // none: the default section
    std::vector<std::function<void()>> steps;
  };
  std::vector<Section> sections_;
};

}  // namespace fake_lunaric
