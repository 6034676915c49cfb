// `lunaric --version`: "lunaric X.Y.Z" on stdout, shaped by environment
// variables for the error cases (see main.cpp).
#pragma once

#include <vector>

#include "dispatch.hpp"

namespace fake_lunaric {

std::vector<Command> version_commands();

}  // namespace fake_lunaric
