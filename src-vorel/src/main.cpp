// lunaric-desktop: for now, the start-up steps that exist so far. It extends
// PATH with the login shell's, chooses the product CLI, reports what it found
// and creates the CLI runner with the chosen executable.
#include <cstdlib>

#include <fmt/format.h>

#include "app_handle.hpp"
#include "core/cli/cli_runner.hpp"
#include "core/path_augment/path_augment.hpp"
#include "core/rt/runtime.hpp"
#include "projects/cli_locator.hpp"

namespace {

struct InstalledApp : app::AppHandle {
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
};

const char* kind_name(app::projects::CliEnvKind k) {
  switch (k) {
    case app::projects::CliEnvKind::System: return "system install";
    case app::projects::CliEnvKind::Configured: return "configured override";
    case app::projects::CliEnvKind::Bundled: return "bundled copy";
    case app::projects::CliEnvKind::Missing: return "missing";
  }
  return "?";
}

void print_report(const app::projects::CliSource& source, const app::projects::CliEnvReport& report) {
  fmt::print("product CLI: {} ({})\n", source.path.string(), kind_name(report.kind));
  if (report.version) fmt::print("  version {} (minimum {})\n", *report.version, report.min_version);
  for (auto& i : report.installs) {
    fmt::print("  found {}: {}{}{}\n", i.path.string(), i.version ? *i.version : "error: " + i.error.value_or(""),
               i.meets_minimum ? "" : " (below the minimum)", i.in_use ? " [in use]" : "");
  }
  if (report.kind == app::projects::CliEnvKind::Missing)
    fmt::print("  no usable lunaric found; install it or set its path in the settings\n");
}

}  // namespace

int main() {
  if (auto path = core::path_augment::augmented_path()) ::setenv("PATH", path->c_str(), 1);
  InstalledApp app;
  auto [source, report] = core::rt::block_on(app::projects::select_cli_source(&app));
  print_report(source, report);
  auto runner = core::cli::CliRunner::create(source.path);
  (void)runner;
  return 0;
}
