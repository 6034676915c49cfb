// `lunaric provision`. With --list (`--list --config FILE --target T
// --output json`): the provisioning profiles of a project target, one per
// name listed under `provision_profiles` in FILE (the YAML subset of
// project_yaml.hpp). Without it: the interactive provisioning program, which
// asks its questions on its terminal. Shaped by the scenario's `provision.`
// settings (see main.cpp).
#pragma once

#include "dispatch.hpp"

namespace fake_lunaric {

Family provision_family();

}  // namespace fake_lunaric
