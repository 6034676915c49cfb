// Shared by the catalogue's and the watcher's tests: a home of its own, the
// stand-in CLI recording every run, and project directories written under
// a temporary projects root.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/services/cli/cli_runner.hpp"
#include "core/projects/projects/catalog.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace core::projects::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `done` every 10 ms for up to 20 s.
inline bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class CatalogFixture : public ::testing::Test {
 protected:
  CatalogFixture() {
    env_.set("HOME", home_.path().string())
        .set("XDG_CONFIG_HOME", (home_ / ".config").string())
        .unset("LUNARIC_REPO_URL");
    cli_.set("record", (home_ / "runs.jsonl").string());
    fs::create_directories(root());
  }

  fs::path root() const { return home_ / "Projects"; }

  // A project directory with a lunaric.yaml of `yaml`.
  fs::path project(const fs::path& dir, const std::string& yaml = "name: x\n") {
    fs::create_directories(dir);
    std::ofstream(dir / "lunaric.yaml") << yaml;
    return dir;
  }

  // The stand-in's runs so far: {args, cwd, pid}.
  std::vector<nlohmann::json> runs() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(home_ / "runs.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto v = nlohmann::json::parse(line, nullptr, false); v.is_object()) out.push_back(v);
    return out;
  }

  std::vector<std::string> names(const ProjectsSnapshot& s) const {
    std::vector<std::string> out;
    for (const auto& p : s.projects) out.push_back(p.name);
    return out;
  }

  void rescan(const std::shared_ptr<ProjectsCatalog>& catalog, std::optional<fs::path> root,
              std::vector<fs::path> externals = {}) {
    test_support::finish(catalog->rescan(std::move(root), std::move(externals)));
  }

  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  test_support::FakeCliScenario cli_{env_, home_ / "scenario"};
  std::shared_ptr<cli::CliRunner> runner_ = cli::CliRunner::create(test_support::kFakeLunaric);
};

}  // namespace core::projects::testing
