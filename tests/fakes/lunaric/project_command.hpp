// `lunaric init` and `lunaric clean`: making a project directory with its
// `lunaric.yaml`, removing a project's `.lunaric-state`, and releasing a
// target's build lock (`clean --unlock`), shaped by the scenario's `init.`,
// `clean.` and `unlock.` settings (see main.cpp).
#pragma once

#include "dispatch.hpp"

namespace fake_lunaric {

Family project_family();

}  // namespace fake_lunaric
