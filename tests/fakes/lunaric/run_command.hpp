// The project actions that report their progress as JSON event lines:
// `install`, `build`, `deploy`, `connect upload` and `connect deploy`. Each
// checks its arguments like the product CLI (a usage error is exit 2), then
// prints a run: its steps as event lines on stdout, mixed with plain text
// lines and a warning on stderr, shaped by the scenario's `<action>.`
// settings (see main.cpp).
#pragma once

#include "dispatch.hpp"

namespace fake_lunaric {

Family run_family();

}  // namespace fake_lunaric
