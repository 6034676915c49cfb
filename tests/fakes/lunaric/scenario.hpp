// The scenario file behind FAKE_LUNARIC_SCENARIO: settings for the built-in
// commands and script sections that answer instead of them. The language is
// described at the top of main.cpp.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dispatch.hpp"
#include "settings.hpp"

namespace fake_lunaric {

class Scenario {
 public:
  // No settings and no sections: the built-in commands answer as they do by
  // default.
  Scenario() = default;

  // Reads and checks the whole file against the declared settings; throws
  // UsageError naming the line.
  static Scenario load(const std::string& path, const std::vector<Setting>& known);

  const Settings& settings() const { return settings_; }

  // Runs the section chosen for `args` and returns the exit code; nullopt
  // when no section applies, so the built-in commands answer instead.
  std::optional<int> run_for(const Args& args) const;

 private:
  struct Section {
    std::optional<std::vector<std::string>> when;  // none: the default section
    std::vector<std::function<void()>> steps;
  };
  Settings settings_;
  std::vector<Section> sections_;
};

}  // namespace fake_lunaric
