// Where desktop_state.json lives, chosen once at start-up: in the
// application's local data directory (created with its parents when
// missing), or, when that directory cannot be had, in the configuration
// directory (created too; a failure there is left to the writers).
//
//   auto path = onboarding::resolve_state_path(app);   // .../desktop_state.json
#pragma once

#include <filesystem>

#include "vorel/app/app.hpp"

namespace app::onboarding {

// With the shell's data directory of `app` and pal::FsPaths' configuration
// directory.
std::filesystem::path resolve_state_path(const vorel::App& app);

// `local_data_dir`/desktop_state.json when that directory exists or can be
// created, else `config_dir`/desktop_state.json (config_dir created, errors
// ignored). An empty local_data_dir counts as one that cannot be had.
std::filesystem::path resolve_state_path(const std::filesystem::path& local_data_dir,
                                         const std::filesystem::path& config_dir);

}  // namespace app::onboarding
