// `lunaric init` and `lunaric clean`: making a project directory with its
// `lunaric.yaml`, and removing a project's `.lunaric-state`, shaped by the
// scenario's `init.` and `clean.` settings (see main.cpp).
#pragma once

#include "dispatch.hpp"

namespace fake_lunaric {

Family project_family();

}  // namespace fake_lunaric
