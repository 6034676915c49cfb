// `lunaric upgrade --no-tui`: the CLI's self-upgrade, printing the lines and
// exiting with the code that the scenario's `upgrade.` settings choose (see
// main.cpp).
#pragma once

#include "dispatch.hpp"

namespace fake_lunaric {

Family upgrade_family();

}  // namespace fake_lunaric
