// `lunaric connect ...` for the cloud service: the browser sign-in and the
// sign-out over the credentials file, the four directory listings and the
// project link in `lunaric.yaml`, shaped by the scenario's `connect.`
// settings (see main.cpp). `connect upload` and `connect deploy` are project
// runs (run_command.hpp).
#pragma once

#include "dispatch.hpp"

namespace fake_lunaric {

Family connect_family();

}  // namespace fake_lunaric
