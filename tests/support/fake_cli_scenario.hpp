// The scenario of the test build's stand-in for the product CLI
// (tests/fakes/lunaric, its language described at the top of its main.cpp):
// settings and script sections kept in one file, named to the stand-in by
// FAKE_LUNARIC_SCENARIO. Every change rewrites the file whole (a temporary
// sibling, then a rename), so the stand-in's next run follows it.
//
//   FakeCliScenario cli(env, home / "fake-cli.scenario");
//   cli.set("vm.start.fail", "no image");   // `set vm.start.fail no image`
//   cli.set("vm.no-qga");                   // a flag
//   cli.script("when vm start\nexit 0\n");  // sections after the settings
//
// Header only, for test programs.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/env.hpp"

namespace test_support {

class FakeCliScenario {
 public:
  static constexpr const char* kVariable = "FAKE_LUNARIC_SCENARIO";

  // Writes an empty scenario to `file` and names it in FAKE_LUNARIC_SCENARIO
  // through `env`.
  FakeCliScenario(ScopedEnv& env, std::filesystem::path file) : FakeCliScenario(std::move(file)) {
    env.set(kVariable, file_.string());
  }
  // Only the file, for a test that hands the variable to the stand-in itself.
  explicit FakeCliScenario(std::filesystem::path file) : file_(std::move(file)) { write(); }

  // Sets (or replaces) a setting; without a value, a flag or an empty text.
  FakeCliScenario& set(std::string_view name, std::string_view value = {}) {
    if (name.find_first_of(" \n") != std::string_view::npos || value.find('\n') != std::string_view::npos)
      throw std::invalid_argument("a scenario setting is one line: " + std::string(name));
    std::string line = "set " + std::string(name) + (value.empty() ? "" : " " + std::string(value));
    for (auto& [n, l] : settings_)
      if (n == name) {
        l = std::move(line);
        return write();
      }
    settings_.emplace_back(std::string(name), std::move(line));
    return write();
  }

  FakeCliScenario& unset(std::string_view name) {
    std::erase_if(settings_, [&](const auto& s) { return s.first == name; });
    return write();
  }

  // Replaces the script sections.
  FakeCliScenario& script(std::string_view text) {
    script_ = text;
    return write();
  }

  const std::filesystem::path& file() const { return file_; }

 private:
  FakeCliScenario& write() {
    std::string text;
    for (const auto& s : settings_) text += s.second + "\n";
    text += script_;
    auto temporary = file_;
    temporary += ".tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
    }
    std::filesystem::rename(temporary, file_);
    return *this;
  }

  std::filesystem::path file_;
  std::vector<std::pair<std::string, std::string>> settings_;  // name, line
  std::string script_;
};

}  // namespace test_support
