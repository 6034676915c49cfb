// `lunaric config show [--detail] [--config FILE] --output json`: a project's
// configuration as JSON, read from a small subset of YAML in the project's
// `lunaric.yaml` (FILE, or lunaric.yaml in the working directory) and shaped
// by the scenario's `config.show.` settings (see main.cpp).
#pragma once

#include "dispatch.hpp"

namespace fake_lunaric {

Family config_family();

}  // namespace fake_lunaric
