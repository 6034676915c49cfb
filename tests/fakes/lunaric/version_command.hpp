// `lunaric --version`: "lunaric X.Y.Z" on stdout, shaped by the scenario's
// `version` settings for the error cases (see main.cpp).
#pragma once

#include "dispatch.hpp"

namespace fake_lunaric {

Family version_family();

}  // namespace fake_lunaric
